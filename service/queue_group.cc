#include "service/queue_group.h"

#include <algorithm>
#include <utility>

#include "service/group_fallback.h"

namespace kv {

HandOutGroup dequeue_group(StorageEngine& backend, int64_t now_ms, size_t count) {
  HandOutGroup out;
  auto group = backend.queue_dequeue_batched(now_ms, count);
  if (group.ok()) {
    out.messages = std::move(group->messages);
    out.next_ready_ms = group->next_ready_ms;
    return out;
  }
  if (count < 2) {
    out.error = std::move(group).error();
    return out;
  }
  // Nothing of the group was taken: hand out one message per transaction,
  // as if the group had never been formed (the engine counts each taken
  // message as running at once, so the running limit holds).
  while (out.messages.size() < count) {
    auto one = backend.queue_dequeue_batched(now_ms, 1);
    if (!one.ok()) {
      out.error = std::move(one).error();
      return out;
    }
    out.next_ready_ms = one->next_ready_ms;
    if (one->messages.empty()) break;
    out.messages.push_back(std::move(one->messages.front()));
  }
  return out;
}

std::vector<FinishEntry> finish_group(StorageEngine& backend, std::span<const QueueFinish> finishes,
                                      int64_t now_ms) {
  return together_else_each_alone(
      finishes.size(), [&](bool* failed) { return backend.queue_finish_batched(finishes, now_ms, failed); },
      [&](size_t i) { return backend.queue_finish(finishes[i].id, finishes[i].success, now_ms); });
}

}  // namespace kv
