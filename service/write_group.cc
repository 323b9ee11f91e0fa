/*
 * Sizes a write for a group's byte bound and commits a group of writes through the backend in one
 * transaction. When that transaction fails as a whole, the same writes are committed again one at
 * a time.
 */
#include "service/write_group.h"

#include <utility>
#include <variant>

#include "service/group_fallback.h"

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

}  // namespace

size_t write_bytes(const AtomicWrite& write) {
  size_t n = 0;
  for (const Check& c : write.checks) n += c.key.size();
  for (const Mutation& m : write.mutations) {
    n += m.key.size();
    std::visit([&](const auto& kind) {
      // A kind without a value member, such as a delete, adds just its key; a U64 value adds 8
      // bytes.
      if constexpr (requires { kind.value; }) n += value_bytes(kind.value);
    }, m.kind);
  }
  for (const Enqueue& e : write.enqueues) {
    n += e.payload.size();
    for (std::string_view k : e.keys_if_undelivered) n += k.size();
  }
  return n;
}

std::vector<WriteEntry> commit_write_group(StorageEngine& backend, std::span<const AtomicWrite> writes) {
  return together_else_each_alone(
      writes.size(), [&](bool* failed) { return backend.atomic_write_batched(writes, failed); },
      [&](size_t i) { return std::move(backend.atomic_write_batched(writes.subspan(i, 1)).front()); });
}

}  // namespace kv
