// QueueConsumers: the dequeue requests waiting on a primary worker, first
// come first served, and the worker's registration on the file's queue
// wake-up signal, held exactly while consumers wait (a wake-up given while
// nobody here waits is left stored for another service of the file).
//
// Owned by the worker loop and used on its thread only; the registered
// wake-up callback runs on the notifying thread and only pokes the inbox.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "service/worker_inbox.h"
#include "service/worker_request.h"
#include "engine/change_notifier.h"

namespace kv {

class QueueConsumers {
 public:
  QueueConsumers(std::shared_ptr<ChangeNotifier> notifier, std::shared_ptr<WorkerInbox> inbox)
      : notifier_(std::move(notifier)), inbox_(std::move(inbox)) {}
  QueueConsumers(const QueueConsumers&) = delete;
  QueueConsumers& operator=(const QueueConsumers&) = delete;
  ~QueueConsumers() { drop_all(); }

  bool empty() const { return waiting_.empty(); }
  size_t size() const { return waiting_.size(); }
  // Appends a consumer. With `listen`, keeps the wake-up registration.
  void add(Reply<DequeuedMessage> reply, bool listen);
  // Replies to the oldest consumer with `message`. REQUIRES: !empty().
  void hand_out(DequeuedMessage message);
  // The inbox reported the wake-up: the registration was used up.
  void woken();
  // Answers every consumer with nothing and gives the registration up.
  void drop_all();

 private:
  void listen();
  void stop_listening();

  std::shared_ptr<ChangeNotifier> notifier_;
  std::shared_ptr<WorkerInbox> inbox_;
  std::deque<Reply<DequeuedMessage>> waiting_;
  NotifyOneSignal::WaitId wake_id_ = 0;  // 0: not registered
  bool wake_poked_ = false;               // a stored wake-up was consumed; the inbox has it
};

}  // namespace kv
