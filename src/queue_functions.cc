// dequeueNextMessage and finishMessage.
//
// A dequeue waits, without occupying a thread, for the database to hand a
// message out; the message's handle is then kept in the MessageRegistry
// under a new message id until finishMessage takes it back. The handle is
// registered as the result reaches the caller's JavaScript thread: when the
// caller's environment has ended by then, nobody can know the id, so the
// handle is dropped instead, and the message comes back to the queue when
// its lease lapses.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/args.h"
#include "src/functions.h"
#include "src/log.h"
#include "src/promise_call.h"
#include "src/registries.h"
#include "src/task_runtime.h"

namespace kv::js {

namespace {

void dequeue_body(PendingPromise& promise, uint32_t db_id, bool logging) {
  if (logging) write_log_line("[napi] dequeue_next_message: db_id=" + std::to_string(db_id) + "\n");
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(ErrorValue::generic("db not found"));
  db->dequeue_next_message([promise = std::move(promise), db_id,
                            logging](std::optional<QueueMessageHandle> message) mutable {
    run_guarded(promise, [&](PendingPromise& p) {
      if (!message) {
        if (logging) write_log_line("[napi] dequeue_next_message: no messages! db_id=" + std::to_string(db_id) + "\n");
        return p.settle(Outcome{Outcome::Undefined{}});
      }
      auto payload = message->take_payload();
      if (!payload.ok()) return p.reject(ErrorValue::generic(payload.error()));
      const uint32_t message_id = message_ids().next();
      if (logging) {
        write_log_line("[napi] dequeue_next_message: received message db_id=" + std::to_string(db_id) +
                       " message_id=" + std::to_string(message_id) + "\n");
      }
      p.settle(Outcome{Outcome::Message{std::move(payload).value(), message_id}},
               [message_id, handle = std::make_shared<QueueMessageHandle>(std::move(*message))]() mutable {
                 message_registry().insert(message_id, std::move(handle));
               });
    });
  });
}

// Dequeue calls reach the database in the order they were made (consumers
// are served in the order they asked): each call queues its work here on
// the JavaScript thread, and the pool task it starts runs, oldest first,
// every queued work up to its own; tasks that start out of order still hand
// the requests over in call order (a later task finds its work done).
struct QueuedDequeue {
  uint64_t seq;
  PendingPromise promise;
  uint32_t db_id;
  bool logging;
};
struct DequeueOrder {
  std::mutex mu;
  std::list<QueuedDequeue> queued;  // guarded by mu, by seq
  uint64_t seq = 0;                 // guarded by mu
};
// Never destroyed: pool threads may still use it while the process exits.
DequeueOrder& dequeue_order() {
  static DequeueOrder* order = new DequeueOrder;
  return *order;
}

void run_dequeues_through(uint64_t seq) {
  DequeueOrder& order = dequeue_order();
  std::lock_guard lock(order.mu);
  while (!order.queued.empty() && order.queued.front().seq <= seq) {
    std::list<QueuedDequeue> oldest;
    oldest.splice(oldest.begin(), order.queued, order.queued.begin());
    QueuedDequeue& d = oldest.front();
    run_guarded(d.promise, [&](PendingPromise& p) { dequeue_body(p, d.db_id, d.logging); });
  }
}

void finish_body(PendingPromise& promise, uint32_t db_id, uint32_t message_id, bool success, bool logging) {
  if (logging) {
    write_log_line("[napi] finish_message db_id=" + std::to_string(db_id) + " message_id=" +
                   std::to_string(message_id) + " success=" + (success ? "true" : "false") + "\n");
  }
  auto handle = message_registry().remove(message_id);
  if (!handle) return promise.reject(ErrorValue::generic("message not found"));
  // The handle is released here; the finish request carries what it needs.
  (*handle)->finish(success, [promise = std::move(promise)](Result<void, StorageError> finished) mutable {
    if (!finished.ok()) return promise.reject(ErrorValue::from(finished.error()));
    promise.settle(Outcome{Outcome::Undefined{}});
  });
}

}  // namespace

// An optional third argument `false` lets the process end while the
// dequeue waits: the store's consumers, which cannot withdraw a dequeue
// once they stop, keep the process alive themselves while they run.
napi_value dequeue_next_message(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const bool logging, args.boolean(1));
  ARG_OR_THROW(const std::optional<bool> keep_alive, args.optional_boolean(2));
  napi_value promise = nullptr;
  auto created = PendingPromise::create(env, &promise, keep_alive.value_or(true));
  if (!created.ok()) {
    throw_error(env, created.error());
    return nullptr;
  }
  DequeueOrder& order = dequeue_order();
  uint64_t seq;
  {
    std::lock_guard lock(order.mu);
    seq = ++order.seq;
    order.queued.emplace_back(QueuedDequeue{seq, std::move(created).value(), db_id, logging});
  }
  if (!TaskRuntime::spawn([seq] { run_dequeues_through(seq); })) {
    // No pool to run it: the call is dropped, as a dropped task is.
    std::lock_guard lock(order.mu);
    order.queued.remove_if([seq](const QueuedDequeue& d) { return d.seq == seq; });
  }
  return promise;
}

napi_value finish_message(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const uint32_t message_id, args.id(1));
  ARG_OR_THROW(const bool success, args.boolean(2));
  ARG_OR_THROW(const bool logging, args.boolean(3));
  return start_promise_call(env, [=](PendingPromise& p) { finish_body(p, db_id, message_id, success, logging); });
}

}  // namespace kv::js
