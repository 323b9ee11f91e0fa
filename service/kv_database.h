// KvDatabase: the service behind one open database.
//
// Owns its workers, each a strand of the shared WorkerPool (or, with
// own_threads, on a thread of its own from DatabaseThreads); the primary
// runs until close,
// readers made on demand only while reads keep them busy. Each worker owns one
// storage engine (for SQLite, one connection) for its whole life, and
// serves requests from its request channel in arrival order. Worker 0, the
// primary, serves writes, the queue and watches; further workers (readers)
// serve the snapshot reads, and the primary serves them only when there
// are no readers.
//
// A KvDatabase is a cheap shared handle: copies address the same workers,
// and a copy keeps the service object alive. All operations but create()
// and close() may be called from any thread at any time; they never block:
// the answer arrives through the given continuation, which runs on the
// worker thread (or on the calling thread, when the database is already
// closed). A request the service drops unanswered (the database was
// closed) is answered with DatabaseClosed, or with no message for a
// dequeue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/interface.h"
#include "proto/result.h"
#include "engine/change_notifier.h"
#include "engine/errors.h"
#include "engine/storage_engine.h"
#include "service/queue_message.h"
#include "service/unique_function.h"
#include "service/watch_stream.h"
#include "service/worker_request.h"

namespace kv {

struct KvDatabaseConfig {
  uint64_t num_workers = 1;  // at least 1
  // Readers (up to num_workers - 1) are made only when a read would wait
  // behind the primary's work, each on its own connection and thread, and
  // given back once they have served nothing for reader_idle_for. Without
  // it, every reader is made by create() and kept until close.
  bool readers_on_demand = false;
  std::chrono::milliseconds reader_idle_for{1000};
  // Each worker on a thread of its own (DatabaseThreads) instead of a
  // strand of the shared WorkerPool: for an engine whose calls wait on the
  // network for as long as it answers, which would hold a pool thread
  // away from every other database meanwhile.
  bool own_threads = false;
};

class KvDatabase {
 public:
  using ReadDone = UniqueFunction<void(Result<SnapshotReadResult, StorageError>)>;
  using EncodedReadDone = UniqueFunction<void(EncodedReadAnswer)>;
  using WriteDone = UniqueFunction<void(WriteAnswer)>;
  using DequeueDone = UniqueFunction<void(std::optional<QueueMessageHandle>)>;
  using StatsDone = UniqueFunction<void(Result<DatabaseStats, StorageError>)>;
  using BackupDone = UniqueFunction<void(Result<BackupProgress, StorageError>)>;
  using ExportDone = UniqueFunction<void(Result<ExportPage, StorageError>)>;

  // Opens the storage engine of one worker: the primary for worker 0, a
  // reader for the others.
  using EngineFactory = std::function<Result<std::unique_ptr<StorageEngine>, StorageError>(EngineRole role)>;

  // Opens one engine per worker through `open_engine`, on this thread (the
  // primary's first), and starts each worker as a strand of the shared
  // pool (or, with own_threads, on a thread of its own, "sw-0", "sw-1",
  // ..., a parked one when there is one). Returns without waiting for them
  // to begin: requests sent meanwhile wait in their inboxes.
  static Result<KvDatabase, StorageError> create(const EngineFactory& open_engine,
                                                    std::shared_ptr<ChangeNotifier> notifier,
                                                    KvDatabaseConfig config);
  // The same over the SQLite database `path`, opened with `flags` (the
  // primary's connection migrates a new database): for tests and tools.
  static Result<KvDatabase, StorageError> create(const std::string& path, int flags,
                                                    std::shared_ptr<ChangeNotifier> notifier,
                                                    KvDatabaseConfig config);

  // Served by a reader (see send_read), or by the primary when there are none.
  void snapshot_read(std::vector<ReadRange> ranges, ReadDone done) const;
  // The same, with the ranges produced on the worker (see Prepare).
  void snapshot_read(Prepare<std::vector<ReadRange>> prepare, ReadDone done) const;
  // The same two, answered with the encoded SnapshotReadOutput.
  void snapshot_read_encoded(std::vector<ReadRange> ranges, EncodedReadDone done) const;
  void snapshot_read_encoded(Prepare<std::vector<ReadRange>> prepare, EncodedReadDone done) const;
  // Several encoded reads sent at once: each answered as if sent alone,
  // those queued together at one worker served in one read transaction.
  struct EncodedRead {
    Prepare<std::vector<ReadRange>> prepare;
    EncodedReadDone done;
  };
  void snapshot_read_encoded_many(std::vector<EncodedRead> reads) const;
  // The most reads of one snapshot_read_encoded_many queued at one worker.
  static constexpr size_t kReadsPerReader = 32;
  // Served by the primary, each in a transaction of its own.
  void atomic_write(AtomicWrite write, WriteDone done) const;
  // Several writes sent at once, queued together at the primary (which
  // commits writes queued behind each other as one group, each with its
  // own outcome).
  struct PreparedWrite {
    Prepare<AtomicWrite> prepare;
    WriteDone done;
  };
  void atomic_write_many(std::vector<PreparedWrite> writes) const;
  // The same, with the write produced on the worker (see Prepare).
  void atomic_write(Prepare<AtomicWrite> prepare, WriteDone done) const;
  // Served by the primary: answered when a message is handed out to this
  // request, or with nothing when the service stops first. The handle
  // finishes the message through this service's primary.
  void dequeue_next_message(DequeueDone done) const;
  // Served by the primary: the database's figures (StorageEngine::stats),
  // its due messages counted at the moment it is served.
  void stats(StatsDone done) const;
  // backup_requests.cc. Served by the primary, each call a request of its
  // own, so that other requests are served between the steps of a backup
  // (StorageEngine::backup_step) and between the pages of an export
  // (StorageEngine::export_page).
  void backup_step(std::string path, int pages, BackupDone done) const;
  void export_page(ExportCursor cursor, ExportDone done) const;
  // A change stream of `keys` (in order, duplicates allowed), read through
  // the primary. Does no work until it is first polled. Closing the
  // service ends its streams at once, waiting or not.
  WatchStream watch(std::vector<std::string> keys) const;

  // Runs `task` on the primary's thread with the primary's engine, in turn
  // with the primary's requests: the way to an operation that only one
  // kind of engine offers (open/ knows the engine's type). `task` receives
  // nullptr instead when the service closed first. Like a reply, it must
  // not block for long: the primary serves nothing meanwhile.
  using EngineTask = UniqueFunction<void(StorageEngine* engine)>;
  void run_on_primary_engine(EngineTask task) const;

  const std::shared_ptr<ChangeNotifier>& notifier() const;

  // Readers running now (each holding a connection and a thread).
  size_t readers_running() const;

  // Raises the shutdown signal and waits until every worker (primary
  // first) has ended: its connection closed, its waiting requests dropped.
  // Blocks the calling thread. Fails with "can't close database twice"
  // when another copy already closed the service.
  Result<void, std::string> close() const;

  struct State;  // shared by all copies

 private:
  explicit KvDatabase(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void send_read(ReadRequest request) const;
  // Sends `run` (reads only) to a reader, or to the primary when it has
  // none and none is worth making.
  void send_reads(std::vector<WorkerRequest> run) const;
  std::shared_ptr<State> state_;
};

}  // namespace kv
