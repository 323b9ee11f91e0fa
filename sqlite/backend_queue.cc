// SqliteBackend's queue, expiry and data-version operations: those of
// sqlite/queue.h and sqlite/data_version.h, reached through StorageEngine.

#include "sqlite/backend.h"
#include "sqlite/data_version.h"
#include "sqlite/queue.h"

namespace kv {

// Not the version that raise_data_version stores: this is SQLite's own counter, which moves when
// another connection commits and stays put for commits made through this one.
Result<int64_t, SqliteBackendError> SqliteBackend::data_version() { return read_data_version(*this); }

Result<QueueDequeueResult, SqliteBackendError> SqliteBackend::queue_dequeue(int64_t now_ms) {
  // The kv:: qualifier is needed here and in the wrappers below. Inside the class the unqualified
  // name finds the member itself, which hides the free function and does not take a backend as its
  // first argument.
  return kv::queue_dequeue(*this, now_ms);
}

Result<QueueDequeueBatch, SqliteBackendError> SqliteBackend::queue_dequeue_batched(int64_t now_ms,
                                                                                   size_t max_messages) {
  return kv::queue_dequeue_batched(*this, now_ms, max_messages);
}

Result<void, SqliteBackendError> SqliteBackend::queue_finish(std::string_view id, bool success,
                                                            int64_t now_ms) {
  // The caller supplies the time and the wrappers read no clock, so calls that act on the same
  // messages must take now_ms from one clock.
  return kv::queue_finish(*this, id, success, now_ms);
}

std::vector<FinishEntry> SqliteBackend::queue_finish_batched(std::span<const QueueFinish> finishes,
                                                             int64_t now_ms, bool* transaction_failed) {
  // transaction_failed is handed on as it came, without a null test here.
  return kv::queue_finish_batched(*this, finishes, now_ms, transaction_failed);
}

Result<void, SqliteBackendError> SqliteBackend::queue_running_keepalive(int64_t now_ms) {
  return kv::queue_running_keepalive(*this, now_ms);
}

Result<void, SqliteBackendError> SqliteBackend::queue_cleanup(int64_t now_ms) {
  return kv::queue_cleanup(*this, now_ms);
}

Result<std::optional<int64_t>, SqliteBackendError> SqliteBackend::queue_next_ready() {
  return kv::queue_next_ready(*this);
}

Result<std::optional<int64_t>, SqliteBackendError> SqliteBackend::queue_next_lease_deadline() {
  return kv::queue_next_lease_deadline(*this);
}

Result<std::optional<int64_t>, SqliteBackendError> SqliteBackend::collect_expired(int64_t now_ms) {
  return kv::collect_expired(*this, now_ms);
}

}  // namespace kv
