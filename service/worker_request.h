// WorkerRequest: what travels in a worker's request channel. Each request
// carries the sending side of its one-shot reply (reply.h); a request that
// is dropped unanswered reaches its caller as "no reply".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/interface.h"
#include "proto/result.h"
#include "engine/storage_engine.h"
#include "engine/errors.h"
#include "service/encoded_read.h"
#include "service/reply.h"

namespace kv {

// A request may carry, instead of its input, a function that produces the
// input on the worker thread just before the request is served. Callers
// use it to decode and check a request there rather than on a thread of
// their own, which saves a hand-off between threads per call. It returns
// nothing when it refused the request (and answered its caller itself);
// the reply is then dropped unanswered. A request dropped before it is
// served never calls it.
template <class Input>
using Prepare = UniqueFunction<std::optional<Input>()>;

struct ReadRequest {
  std::vector<ReadRange> ranges;
  Prepare<std::vector<ReadRange>> prepare;  // if set, produces `ranges`
  Reply<Result<SnapshotReadResult, SqliteBackendError>> reply;
  // If set, the read is answered here instead, already encoded (and
  // `reply` is empty).
  std::optional<Reply<EncodedReadAnswer>> encoded_reply = std::nullopt;
};

// Answer of a write: a commit, no commit (a check failed), or an error.
using WriteAnswer = Result<std::optional<WriteCommit>, SqliteBackendError>;

struct WriteRequest {
  AtomicWrite write;
  Prepare<AtomicWrite> prepare;  // if set, produces `write`
  Reply<WriteAnswer> reply;
};

// Answered only when a message is handed out to this request.
struct DequeueRequest {
  Reply<DequeuedMessage> reply;
};

// Reports a handed-out message finished: deleted on success, retried or
// given up on failure.
struct FinishRequest {
  std::string id;
  bool success = false;
  Reply<Result<void, SqliteBackendError>> reply;
};

// Asks for the database's figures (StorageEngine::stats).
struct StatsRequest {
  Reply<Result<DatabaseStats, SqliteBackendError>> reply;
};

// Runs `task` with the worker's storage engine, on the worker thread. A
// request dropped unserved destroys the task uncalled, so a reply it holds
// answers its caller as dropped.
struct EngineTaskRequest {
  UniqueFunction<void(StorageEngine&)> task;
};

// A reply whose "dropped unanswered" (the worker stopped or its channel
// closed) reaches `done` as DatabaseClosed.
template <class T, class Done>
Reply<T> closed_if_dropped(Done done) {
  return Reply<T>([done = std::move(done)](std::optional<T> answer) mutable {
    if (answer) {
      done(std::move(*answer));
    } else {
      done(Err{SqliteBackendError::database_closed()});
    }
  });
}

using WorkerRequest =
    std::variant<ReadRequest, WriteRequest, DequeueRequest, FinishRequest, StatsRequest, EngineTaskRequest>;

}  // namespace kv
