#include "service/write_group.h"

#include <utility>
#include <variant>

namespace kv {

namespace {

size_t value_bytes(const KvValueView& value) {
  return std::visit([](const auto& v) -> size_t {
    if constexpr (requires { v.data.size(); }) {
      return v.data.size();
    } else {
      return sizeof(uint64_t);
    }
  }, value.v);
}

// True when the batch's transaction itself failed: then nothing of the
// batch is stored and every write got an error, the ones after the first
// the batch's shared one. A committed batch always has at least one entry
// that is not an error or is the write's own.
bool group_transaction_failed(const std::vector<WriteEntry>& entries) {
  if (entries.size() < 2) return false;
  for (const auto& entry : entries) {
    if (entry.ok()) return false;
  }
  const SqliteBackendError& last = entries.back().error();
  return last.kind() == SqliteBackendError::Kind::GenericError &&
         last.message() == "batch transaction failed";
}

}  // namespace

size_t write_bytes(const AtomicWrite& write) {
  size_t n = 0;
  for (const Check& c : write.checks) n += c.key.size();
  for (const Mutation& m : write.mutations) {
    n += m.key.size();
    std::visit([&](const auto& kind) {
      if constexpr (requires { kind.value; }) n += value_bytes(kind.value);
    }, m.kind);
  }
  for (const Enqueue& e : write.enqueues) {
    n += e.payload.size();
    for (std::string_view k : e.keys_if_undelivered) n += k.size();
  }
  return n;
}

std::vector<WriteEntry> commit_write_group(SqliteBackend& backend, std::span<const AtomicWrite> writes) {
  auto entries = backend.atomic_write_batched(writes);
  if (!group_transaction_failed(entries)) return entries;
  // Nothing of the group is stored: each write goes again, alone, and gets
  // the outcome it would have had without its neighbours.
  for (size_t i = 0; i < writes.size(); ++i) {
    auto alone = backend.atomic_write_batched(writes.subspan(i, 1));
    entries[i] = std::move(alone.front());
  }
  return entries;
}

}  // namespace kv
