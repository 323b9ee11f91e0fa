#include "sqlite/queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "engine/queue_json.h"

namespace kv {

namespace {

constexpr std::string_view kSelectDue =
    "select ts, id, data, backoff_schedule, keys_if_undelivered from queue where ts <= ? order "
    "by ts limit 1";
// Rows are looked up by their whole primary key ((ts, id) in `queue`,
// (deadline, id) in `queue_running`): by id alone SQLite scans the table,
// and the backlog of other processes' messages makes every lookup slower.
constexpr std::string_view kDeleteQueued = "delete from queue where ts = ? and id = ?";
constexpr std::string_view kInsertRunning =
    "insert into queue_running (deadline, id, data, backoff_schedule, keys_if_undelivered) "
    "values(?, ?, ?, ?, ?)";
constexpr std::string_view kNextReady = "select ts from queue order by ts limit 1";
constexpr std::string_view kNextLeaseDeadline =
    "select deadline from queue_running order by deadline limit 1";
constexpr std::string_view kSelectRunning =
    "select deadline, id, data, backoff_schedule, keys_if_undelivered from queue_running where "
    "deadline = ? and id = ?";
constexpr std::string_view kDeleteRunning =
    "delete from queue_running where deadline = ? and id = ?";
constexpr std::string_view kRenewLease =
    "update queue_running set deadline = ? where deadline = ? and id = ?";
// For an id this backend did not hand out (its lease deadline unknown):
// the scan by id.
constexpr std::string_view kRunningDeadline = "select deadline from queue_running where id = ?";
// The batch size is CLEANUP_BATCH, written into the text.
constexpr std::string_view kSelectLapsed =
    "select deadline, id from queue_running where deadline <= ? order by deadline limit 100";
constexpr std::string_view kDeleteExpired =
    "delete from kv where expiration_ms >= 0 and expiration_ms <= ? returning k";
constexpr std::string_view kNextExpiry =
    "select expiration_ms from kv where expiration_ms >= 0 order by expiration_ms limit 1";

constexpr int64_t kNoExpiry = -1;

// A text or blob column copied out of its row, so that it can be written
// into another row unchanged (with its storage class) after the statement
// that read it has moved on. Other storage classes, which the schema does
// not allow, are kept as their text.
struct ColumnCopy {
  std::string bytes;
  bool blob = false;

  static ColumnCopy of(const CachedStatement& stmt, int col) {
    return ColumnCopy{std::string(stmt.column_blob(col)), stmt.column_type(col) == SQLITE_BLOB};
  }
  Result<void, StorageError> bind(CachedStatement& stmt, int index) const {
    return blob ? stmt.bind_blob(index, bytes) : stmt.bind_text(index, bytes);
  }
};

// A row that an "exactly one row" statement did not change as it must:
// an internal fault of the transaction that has just read the row.
Result<void, StorageError> expect_one_change(SqliteBackend& backend, const char* what) {
  if (sqlite3_changes(backend.db()) == 1) return {};
  return Err{StorageError::engine(std::string(what) + " did not change exactly one row")};
}

// A queue column that is not the JSON its readers expect. The class is
// "TypeError", as for every other stored column that cannot be read.
StorageError malformed_column(QueueJsonError&& e) {
  return StorageError::generic("TypeError", std::move(e.description));
}

// now + delay, held at the largest instant when a delay from a row
// written by other software would pass it.
int64_t add_ms(int64_t now_ms, uint64_t delay_ms) {
  int64_t at;
  // Computed exactly, then checked to fit; the delay only moves it up.
  if (__builtin_add_overflow(now_ms, delay_ms, &at)) return std::numeric_limits<int64_t>::max();
  return at;
}

// Steps `stmt` to its end, appending each row's first column (bytes).
Result<void, StorageError> collect_first_column(CachedStatement& stmt,
                                                      std::vector<std::string>& out) {
  for (;;) {
    TRY(bool row, stmt.step());
    if (!row) return {};
    out.emplace_back(stmt.column_blob(0));
  }
}

// Wakes one queue consumer of any service on this file (after a commit).
void wake_queue(SqliteBackend& backend) {
  if (backend.notifier()) backend.notifier()->dequeue_signal().notify_one();
}

// The first integer of a one-column query, if it returns a row.
Result<std::optional<int64_t>, StorageError> first_instant(SqliteBackend& backend,
                                                                 std::string_view sql) {
  TRY(CachedStatement stmt, backend.statements().get(sql));
  TRY(bool row, stmt.step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.column_int64(0));
}

// The due message moved to queue_running, if any.
Result<std::optional<DequeuedMessage>, StorageError> take_due(SqliteBackend& backend,
                                                                    int64_t now_ms) {
  ColumnCopy id, data, schedule, keys;
  int64_t ts;
  {
    TRY(CachedStatement select, backend.statements().get(kSelectDue));
    TRY_VOID(select.bind_int64(1, now_ms));
    TRY(bool row, select.step());
    if (!row) return std::optional<DequeuedMessage>();
    ts = select.column_int64(0);
    id = ColumnCopy::of(select, 1);
    data = ColumnCopy::of(select, 2);
    schedule = ColumnCopy::of(select, 3);
    keys = ColumnCopy::of(select, 4);
  }
  {
    TRY(CachedStatement del, backend.statements().get(kDeleteQueued));
    TRY_VOID(del.bind_int64(1, ts));
    TRY_VOID(id.bind(del, 2));
    TRY_VOID(del.run());
    TRY_VOID(expect_one_change(backend, "Removing the dequeued message from the queue"));
  }
  const int64_t deadline = add_ms(now_ms, QUEUE_LEASE_MS);
  {
    TRY(CachedStatement insert, backend.statements().get(kInsertRunning));
    TRY_VOID(insert.bind_int64(1, deadline));
    TRY_VOID(id.bind(insert, 2));
    TRY_VOID(data.bind(insert, 3));
    TRY_VOID(schedule.bind(insert, 4));
    TRY_VOID(keys.bind(insert, 5));
    TRY_VOID(insert.run());
    TRY_VOID(expect_one_change(backend, "Leasing the dequeued message"));
  }
  return std::optional<DequeuedMessage>(
      DequeuedMessage{std::move(id.bytes), std::move(data.bytes), deadline});
}

// Writes the payload of a message given up under each of its fallback keys,
// as V8 without expiry, under a newly raised version. Not notified:
// watchers see these keys at their next notified change.
Result<void, StorageError> write_fallback_keys(SqliteBackend& backend,
                                                     std::string_view keys_text,
                                                     std::string_view payload) {
  if (keys_text.empty()) return {};  // no keys, and no version raised
  auto keys = read_keys_if_undelivered(keys_text);
  if (!keys.ok()) return Err{malformed_column(std::move(keys).error())};
  TRY(int64_t version, backend.raise_data_version());
  const EncodedValue value{payload, ValueEncoding::V8};
  for (const std::string& key : *keys) {
    TRY_VOID(backend.upsert(key, value, version, kNoExpiry));
  }
  return {};
}

// The finish of one message inside the caller's transaction: true when it
// went back into `queue`.
Result<bool, StorageError> finish_in_transaction(SqliteBackend& backend, std::string_view id,
                                                       std::optional<int64_t> deadline,
                                                       bool success, int64_t now_ms) {
  if (!deadline) {
    TRY(CachedStatement select, backend.statements().get(kRunningDeadline));
    TRY_VOID(select.bind_text(1, id));
    TRY(bool row, select.step());
    if (!row) return false;
    deadline = select.column_int64(0);
  }
  if (!success) return requeue_message(backend, id, *deadline, now_ms);
  // No row is fine: the cleanup already took a lapsed message back.
  TRY(CachedStatement del, backend.statements().get(kDeleteRunning));
  TRY_VOID(del.bind_int64(1, *deadline));
  TRY_VOID(del.bind_text(2, id));
  TRY_VOID(del.run());
  return false;
}

// The lease deadline this backend holds for `id`, and stops holding it:
// whatever the finish's outcome, the lease is no longer renewed (after a
// failed finish the cleanup takes the message back once it lapses).
std::optional<int64_t> release_lease(SqliteBackend& backend, std::string_view id) {
  auto& running = backend.running_leases();
  auto it = running.find(std::string(id));
  if (it == running.end()) return std::nullopt;
  const int64_t deadline = it->second;
  running.erase(it);
  return deadline;
}

}  // namespace

Result<QueueDequeueBatch, StorageError> SqliteBackend::queue_dequeue_batched(int64_t now_ms,
                                                                            size_t max_messages) {
  SqliteBackend& backend = *this;
  const size_t wanted = std::min(max_messages, running_room(backend));
  if (wanted == 0) {
    // Nothing can be taken: only the next-ready query runs, and it writes
    // nothing, so it needs no write lock.
    TRY(std::optional<int64_t> next, backend.queue_next_ready(0));
    return QueueDequeueBatch{{}, next};
  }
  auto taken = backend.run_write_transaction([&]() -> Result<QueueDequeueBatch, StorageError> {
    QueueDequeueBatch out;  // a busy retry starts again from nothing
    while (out.messages.size() < wanted) {
      TRY(std::optional<DequeuedMessage> message, take_due(backend, now_ms));
      if (!message) break;
      out.messages.push_back(std::move(*message));
    }
    // After the takes: the instant describes the queue without them.
    TRY(out.next_ready_ms, first_instant(backend, kNextReady));
    return out;
  });
  // Once committed, the messages are held here until finished.
  if (taken.ok()) {
    for (const DequeuedMessage& m : taken->messages) running_messages_.emplace(m.id, m.lease_deadline_ms);
  }
  return taken;
}

Result<void, StorageError> SqliteBackend::queue_finish(std::string_view id, bool success, int64_t now_ms) {
  SqliteBackend& backend = *this;
  const std::optional<int64_t> deadline = release_lease(backend, id);
  auto requeued = backend.run_write_transaction(
      [&] { return finish_in_transaction(backend, id, deadline, success, now_ms); });
  if (!requeued.ok()) return Err{std::move(requeued).error()};
  if (*requeued) wake_queue(backend);
  return {};
}

std::vector<FinishEntry> SqliteBackend::queue_finish_batched(std::span<const QueueFinish> finishes,
                                                             int64_t now_ms, bool* transaction_failed) {
  SqliteBackend& backend = *this;
  if (transaction_failed) *transaction_failed = false;
  std::vector<FinishEntry> entries;
  if (finishes.empty()) return entries;
  entries.reserve(finishes.size());
  // As alone: the leases stop being renewed whatever the outcome.
  std::vector<std::optional<int64_t>> deadlines;
  deadlines.reserve(finishes.size());
  for (const QueueFinish& f : finishes) deadlines.push_back(release_lease(backend, f.id));

  auto batch = backend.run_write_batch(finishes, [&](const QueueFinish& f) {
    const auto deadline = deadlines[static_cast<size_t>(&f - finishes.data())];
    return backend.in_savepoint(
        [&] { return finish_in_transaction(backend, f.id, deadline, f.success, now_ms); });
  });

  if (!batch.ok()) {
    if (transaction_failed) *transaction_failed = true;
    for (size_t i = 0; i < finishes.size(); ++i) entries.emplace_back(Err{batch.error()});
    return entries;
  }
  auto& outcomes = *batch;
  for (auto& outcome : outcomes) {
    if (!outcome.ok()) {
      entries.emplace_back(Err{std::move(outcome).error()});
      continue;
    }
    if (*outcome) wake_queue(backend);
    entries.emplace_back();
  }
  return entries;
}

Result<bool, StorageError> requeue_message(SqliteBackend& backend, std::string_view id,
                                                 int64_t deadline, int64_t now_ms) {
  ColumnCopy row_id, data, schedule_text, keys;
  {
    TRY(CachedStatement select, backend.statements().get(kSelectRunning));
    TRY_VOID(select.bind_int64(1, deadline));
    TRY_VOID(select.bind_text(2, id));
    TRY(bool row, select.step());
    if (!row) return false;
    row_id = ColumnCopy::of(select, 1);
    data = ColumnCopy::of(select, 2);
    schedule_text = ColumnCopy::of(select, 3);
    keys = ColumnCopy::of(select, 4);
  }

  auto schedule = read_backoff_schedule(schedule_text.bytes);
  if (!schedule.ok()) return Err{malformed_column(std::move(schedule).error())};
  bool requeued = false;
  if (schedule->has_value() && !(*schedule)->empty()) {
    const std::vector<uint64_t>& delays = **schedule;
    const std::string rest = remaining_schedule_json(std::span(delays).subspan(1));
    TRY(CachedStatement insert, backend.statements().get(kInsertQueueRow));
    TRY_VOID(insert.bind_int64(1, add_ms(now_ms, delays.front())));
    TRY_VOID(row_id.bind(insert, 2));
    TRY_VOID(data.bind(insert, 3));
    TRY_VOID(insert.bind_text(4, rest));
    TRY_VOID(keys.bind(insert, 5));
    TRY_VOID(insert.run());
    TRY_VOID(expect_one_change(backend, "Putting the message back into the queue"));
    requeued = true;
  } else {
    TRY_VOID(write_fallback_keys(backend, keys.bytes, data.bytes));
  }

  TRY(CachedStatement del, backend.statements().get(kDeleteRunning));
  TRY_VOID(del.bind_int64(1, deadline));
  TRY_VOID(row_id.bind(del, 2));
  TRY_VOID(del.run());
  TRY_VOID(expect_one_change(backend, "Removing the message from the running messages"));
  return requeued;
}

Result<void, StorageError> SqliteBackend::queue_running_keepalive(int64_t now_ms) {
  SqliteBackend& backend = *this;
  auto& running = backend.running_leases();
  const int64_t deadline = add_ms(now_ms, QUEUE_LEASE_MS);
  std::vector<std::string> renewed;
  const auto renew = [&]() -> Result<void, StorageError> {
    renewed.clear();  // a busy retry starts again
    for (const auto& [id, held_until] : running) {
      // No row is fine: the message was finished or taken back meanwhile.
      TRY(CachedStatement update, backend.statements().get(kRenewLease));
      TRY_VOID(update.bind_int64(1, deadline));
      TRY_VOID(update.bind_int64(2, held_until));
      TRY_VOID(update.bind_text(3, id));
      TRY_VOID(update.run());
      if (sqlite3_changes(backend.db()) == 1) renewed.push_back(id);
    }
    return {};
  };
  // An empty set still runs its (empty) transaction, without the write lock.
  if (running.empty()) return backend.run_transaction(renew);
  TRY_VOID(backend.run_write_transaction(renew));
  // Only once committed do the rows carry the new deadline.
  for (const std::string& id : renewed) running[id] = deadline;
  return {};
}

Result<void, StorageError> SqliteBackend::queue_cleanup(int64_t now_ms) {
  SqliteBackend& backend = *this;
  for (;;) {
    size_t lapsed = 0;
    auto requeued = backend.run_write_transaction([&]() -> Result<size_t, StorageError> {
      std::vector<std::pair<int64_t, std::string>> leases;
      {
        TRY(CachedStatement select, backend.statements().get(kSelectLapsed));
        TRY_VOID(select.bind_int64(1, now_ms));
        for (;;) {
          TRY(bool row, select.step());
          if (!row) break;
          leases.emplace_back(select.column_int64(0), std::string(select.column_blob(1)));
        }
      }
      lapsed = leases.size();
      size_t put_back = 0;
      for (const auto& [deadline, id] : leases) {
        TRY(bool again, requeue_message(backend, id, deadline, now_ms));
        put_back += again;
      }
      return put_back;
    });
    if (!requeued.ok()) return Err{std::move(requeued).error()};
    // Only now is each put-back row visible to other connections: a
    // consumer woken earlier could look too soon and sleep until its poll.
    for (size_t i = 0; i < *requeued; ++i) wake_queue(backend);
    if (lapsed == 0) return {};
  }
}

Result<std::optional<int64_t>, StorageError> SqliteBackend::queue_next_ready(int64_t /*now_ms*/) {
  return run_transaction([&] { return first_instant(*this, kNextReady); });
}

Result<std::optional<int64_t>, StorageError> SqliteBackend::queue_next_lease_deadline(int64_t /*now_ms*/) {
  return run_transaction([&] { return first_instant(*this, kNextLeaseDeadline); });
}

Result<std::optional<int64_t>, StorageError> SqliteBackend::collect_expired(int64_t now_ms) {
  SqliteBackend& backend = *this;
  std::vector<std::string> removed;
  std::optional<Versionstamp> versionstamp;
  auto next = backend.run_write_transaction(
      [&]() -> Result<std::optional<int64_t>, StorageError> {
        removed.clear();  // a busy retry starts again
        versionstamp.reset();
        {
          TRY(CachedStatement del, backend.statements().get(kDeleteExpired));
          TRY_VOID(del.bind_int64(1, now_ms));
          TRY_VOID(collect_first_column(del, removed));
        }
        if (!removed.empty()) {
          TRY(int64_t version, backend.raise_data_version_by(1));
          versionstamp = Versionstamp::from_version(static_cast<uint64_t>(version));
        }
        return first_instant(backend, kNextExpiry);
      });
  if (!next.ok()) return next;
  if (versionstamp && backend.notifier()) {
    for (const std::string& key : removed) {
      backend.notifier()->notify_key_changed(key, *versionstamp);
    }
  }
  return next;
}

std::optional<int64_t> SqliteBackend::earliest_running_deadline() const {
  std::optional<int64_t> earliest;
  for (const auto& [id, deadline] : running_messages_) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

}  // namespace kv
