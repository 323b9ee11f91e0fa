// Worker: the loop of one worker thread of a KvDatabase.
//
// Owns the worker's SqliteBackend for the thread's whole life, the
// receiving side of its inbox and the loop state (the queue consumers
// waiting for a message). Runs only on its own thread.
#pragma once

#include <deque>
#include <latch>
#include <memory>

#include "sqlite/backend.h"
#include "service/worker_inbox.h"

namespace kv {

class Worker {
 public:
  Worker(std::unique_ptr<SqliteBackend> backend, std::shared_ptr<WorkerInbox> inbox)
      : backend_(std::move(backend)), inbox_(std::move(inbox)) {}

  // The thread body: waits at `start`, then serves events until shutdown.
  // On return the backend is closed, waiting consumers have been answered
  // with nothing and the inbox is closed (waiting requests dropped).
  void run(std::latch& start);

 private:
  void handle(ReadRequest& request);
  void handle(WriteRequest& request);
  void handle(DequeueRequest& request);
  void stop();

  std::unique_ptr<SqliteBackend> backend_;
  std::shared_ptr<WorkerInbox> inbox_;
  std::deque<Reply<DequeuedMessage>> waiting_consumers_;
};

}  // namespace kv
