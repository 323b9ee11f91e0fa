/*
 * Gives out a message's payload once and sends its outcome to an inbox.
 */
#include "service/queue_message.h"

#include <utility>

#include "service/worker_inbox.h"

namespace kv {

Result<std::string, std::string> QueueMessageHandle::take_payload() {
  if (!payload_) return Err{std::string("can't take payload twice")};
  std::string out = std::move(*payload_);
  // A moved-from optional still holds a value, so this reset is what makes a second take fail.
  payload_.reset();
  return out;
}

void QueueMessageHandle::finish(bool success, FinishDone done) const {
  requests_->send(
      FinishRequest{id_, success, closed_if_dropped<Result<void, StorageError>>(std::move(done))});
}

}  // namespace kv
