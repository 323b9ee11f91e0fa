// EtcdEngine: the storage engine over an etcd cluster (etcd/DESIGN.md
// has the mapping). Serves one worker of a service; the primary's engine
// also runs the database's ChangeFeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/random.h"
#include "engine/storage_engine.h"
#include "etcd/answer_deadline.h"
#include "etcd/change_feed.h"
#include "etcd/client.h"
#include "etcd/layout.h"
#include "etcd/url.h"

namespace kv::etcd {

class EtcdEngine final : public StorageEngine {
 public:
  // Reaches the cluster (a clear error naming its members when none
  // answers); the primary starts the change feed.
  static Result<std::unique_ptr<EtcdEngine>, StorageError> open(const EtcdUrl& url,
                                                               std::shared_ptr<ChangeNotifier> notifier,
                                                               EngineRole role, ClientOptions options = {});
  ~EtcdEngine() override;

  EngineRole role() const override { return role_; }
  bool readonly() const override { return readonly_; }
  bool private_in_memory() const override { return false; }
  const std::shared_ptr<ChangeNotifier>& notifier() const override { return notifier_; }

  Result<SnapshotReadResult, StorageError> snapshot_read(std::span<const ReadRange> ranges) override;
  Result<Versionstamp, StorageError> snapshot_read(std::span<const ReadRange> ranges, ReadSink& sink) override;
  using StorageEngine::atomic_write_batched;
  // All of them at one revision, in as few requests as their ranges need.
  std::vector<Result<SnapshotReadResult, StorageError>> snapshot_read_many(
      std::span<const std::span<const ReadRange>> reads) override;
  bool groups_reads() const override { return true; }
  std::vector<WriteEntry> atomic_write_batched(std::span<const AtomicWrite> writes,
                                               bool* transaction_failed) override;
  // Counted at one revision; file_bytes is 0 (the cluster's files hold
  // other data and history too).
  Result<DatabaseStats, StorageError> stats(int64_t now_ms) override;
  // Constant: the change feed announces other opens' commits.
  Result<int64_t, StorageError> data_version() override { return 0; }

  Result<QueueDequeueBatch, StorageError> queue_dequeue_batched(int64_t now_ms, size_t max_messages) override;
  Result<void, StorageError> queue_finish(std::string_view id, bool success, int64_t now_ms) override;
  using StorageEngine::queue_finish_batched;
  std::vector<FinishEntry> queue_finish_batched(std::span<const QueueFinish> finishes, int64_t now_ms,
                                                bool* transaction_failed) override;
  Result<void, StorageError> queue_running_keepalive(int64_t now_ms) override;
  Result<void, StorageError> queue_cleanup(int64_t now_ms) override;
  Result<std::optional<int64_t>, StorageError> queue_next_ready(int64_t now_ms) override;
  size_t running_count() const override { return held_.size(); }
  std::optional<int64_t> earliest_running_deadline() const override;
  // Reads every running message's record (their deadlines are not in
  // their keys); while the cluster is away, answers an instant one lease
  // period on.
  Result<std::optional<int64_t>, StorageError> queue_next_lease_deadline(int64_t now_ms) override;
  Result<std::optional<int64_t>, StorageError> collect_expired(int64_t now_ms) override;
  // export_page.cc: read at the cursor's revision (the current one for 0).
  Result<ExportPage, StorageError> export_page(const ExportCursor& cursor) override;

 private:
  struct Stored {
    RecordView view;
    std::string bytes;  // what view points into
    int64_t mod_revision = 0;
  };
  // A write's effect on one key: a new record, or none (deleted).
  struct Pending {
    std::optional<std::string> record;
    int64_t expire_ms = -1;
  };

  EtcdEngine(const EtcdUrl& url, std::shared_ptr<ChangeNotifier> notifier, EngineRole role, ClientOptions options);

  // One call whose answer is waited for as long as answer_ allows (a
  // member that holds it longer is given up on, and the next call goes to
  // the next member).
  Result<Json, EtcdError> timed_call(std::string_view path, const Json& body);
  // A call that only reads, repeated on failures until the time budget is
  // spent.
  Result<Json, StorageError> read_call(std::string_view path, const Json& body);
  // The same for a change that may be applied twice with the same effect:
  // once an attempt's outcome is unknown, it keeps trying for
  // kResolveBudget, so that an error always means "not applied".
  Result<Json, StorageError> repeatable_write_call(std::string_view path, const Json& body);
  // Reads meta and `keys` (database keys) at one revision.
  struct ReadState {
    int64_t revision = 0;
    int64_t meta_mod = 0;
    uint64_t version = 0;
    std::unordered_map<std::string, Stored> records;  // present keys only
  };
  Result<ReadState, StorageError> read_state(const std::vector<std::string>& keys);
  std::vector<WriteEntry> commit_batch(std::span<const AtomicWrite> writes, bool* failed);
  // Sends a txn that writes; resolves a lost answer through `marker`.
  // Answers whether the txn was applied (its compares held).
  struct Sent {
    bool applied = false;
    int64_t revision = 0;
    bool lease_gone = false;  // not applied: the marker's lease has ended
  };
  Result<Sent, StorageError> send_commit(const Json& txn, const std::string& marker, int64_t meta_mod,
                                         uint64_t version);
  Result<int64_t, StorageError> marker_lease();
  void after_commit(int64_t revision);

  Result<bool, StorageError> requeue(std::string_view id, int64_t now_ms);
  // Whether a hand-out whose answer was lost happened: its revision, or
  // none (it never will).
  Result<std::optional<int64_t>, StorageError> settle_hand_out(const std::string& queued_key, int64_t queued_mod,
                                                               const std::string& running_key,
                                                               const std::string& running_record);
  Result<std::optional<int64_t>, StorageError> next_queued();

  StorageError unreachable(const EtcdError& e) const;

  EtcdClient client_;
  AnswerDeadline answer_;
  Layout layout_;
  std::string prefix_;
  std::shared_ptr<ChangeNotifier> notifier_;
  EngineRole role_;
  bool readonly_;
  Xoshiro256 rng_;
  // The messages handed out here and not yet finished: their record and
  // the revision of its last write here, so a renewal only replaces what it
  // wrote, and their lease deadline. One taken back by another open stays
  // until its consumer finishes it, no longer renewed.
  struct Held {
    Json record;
    int64_t mod_revision = 0;
    int64_t deadline_ms = 0;
    bool renewable = true;
  };
  std::unordered_map<std::string, Held> held_;
  // Marks the running records this engine writes, so that a hand-out
  // whose answer was lost can tell its own record from another open's.
  std::string holder_;
  int64_t lease_id_ = 0;
  Clock::time_point lease_granted_{};
  int64_t compacted_at_ = 0;
  bool compaction_refused_ = false;
  std::unique_ptr<ChangeFeed> feed_;
};

}  // namespace kv::etcd
