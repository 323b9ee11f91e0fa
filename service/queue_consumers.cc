#include "service/queue_consumers.h"

#include <utility>

namespace kv {

void QueueConsumers::add(Reply<DequeuedMessage> reply, bool listen_for_wake) {
  waiting_.push_back(std::move(reply));
  if (listen_for_wake) listen();
}

void QueueConsumers::hand_out(DequeuedMessage message) {
  Reply<DequeuedMessage> consumer = std::move(waiting_.front());
  waiting_.pop_front();
  if (waiting_.empty()) stop_listening();
  consumer.send(std::move(message));
}

void QueueConsumers::woken() {
  wake_id_ = 0;
  wake_poked_ = false;
  if (!waiting_.empty()) listen();
}

void QueueConsumers::drop_all() {
  stop_listening();
  std::deque<Reply<DequeuedMessage>> dropped;
  dropped.swap(waiting_);  // each consumer receives nothing
}

void QueueConsumers::listen() {
  if (wake_id_ != 0 || wake_poked_) return;
  wake_id_ = notifier_->dequeue_signal().wait([inbox = inbox_] { inbox->wake_queue(); });
  if (wake_id_ == 0) {  // a stored notification was consumed at once
    wake_poked_ = true;
    inbox_->wake_queue();
  }
}

void QueueConsumers::stop_listening() {
  if (wake_id_ == 0) return;
  // A registration that already fired took a notification nobody here will
  // use: pass it on to the next waiter of the file.
  if (!notifier_->dequeue_signal().cancel(wake_id_)) notifier_->dequeue_signal().notify_one();
  wake_id_ = 0;
}

}  // namespace kv
