// QueueMessageHandle: a consumer's hold on one message the queue handed
// out. It carries the payload (taken once) and the way back to the worker
// that handed the message out, so the finish reaches that service whatever
// database id the caller names.
//
// Thread-safety: take_payload() is for one thread at a time; finish() may
// be called from any thread and never blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proto/result.h"
#include "service/unique_function.h"
#include "engine/errors.h"

namespace kv {

class WorkerInbox;

class QueueMessageHandle {
 public:
  using FinishDone = UniqueFunction<void(Result<void, StorageError>)>;

  QueueMessageHandle(std::string id, std::string payload, std::shared_ptr<WorkerInbox> requests)
      : id_(std::move(id)), payload_(std::move(payload)), requests_(std::move(requests)) {}

  // The queue's identifier of the message (never shown to JavaScript).
  const std::string& id() const { return id_; }
  // The payload bytes; fails with "can't take payload twice" after the first.
  Result<std::string, std::string> take_payload();
  // Reports the message handled (`success`) or failed. Answers nothing or
  // the storage error; DatabaseClosed when the service has stopped.
  void finish(bool success, FinishDone done) const;

 private:
  std::string id_;
  std::optional<std::string> payload_;
  std::shared_ptr<WorkerInbox> requests_;
};

}  // namespace kv
