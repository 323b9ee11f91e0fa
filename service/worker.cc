#include "service/worker.h"

#include <span>
#include <utility>
#include <variant>

namespace kv {

void Worker::run(std::latch& start) {
  start.arrive_and_wait();
  for (;;) {
    std::optional<WorkerRequest> request;
    const auto event = inbox_->wait(std::nullopt, !waiting_consumers_.empty(), &request);
    switch (event) {
      case WorkerInbox::Event::Shutdown:
        stop();
        return;
      case WorkerInbox::Event::QueueWake:
      case WorkerInbox::Event::Timer:
        break;  // no queue hand-out or maintenance is scheduled yet
      case WorkerInbox::Event::Request:
        std::visit([this](auto& r) { handle(r); }, *request);
        break;
    }
  }
}

void Worker::handle(ReadRequest& request) {
  if (request.prepare) {
    auto ranges = request.prepare();
    if (!ranges) return;
    request.ranges = std::move(*ranges);
  }
  request.reply.send(backend_->snapshot_read(request.ranges));
}

void Worker::handle(WriteRequest& request) {
  if (request.prepare) {
    auto write = request.prepare();
    if (!write) return;
    request.write = std::move(*write);
  }
  auto entries = backend_->atomic_write_batched(std::span<const AtomicWrite>(&request.write, 1));
  WriteEntry& entry = entries.front();
  if (!entry.ok()) {
    request.reply.send(Err{std::move(entry).error()});
    return;
  }
  const std::optional<Versionstamp>& committed = entry.value();
  request.reply.send(committed ? WriteAnswer(std::optional<WriteCommit>(WriteCommit{*committed}))
                               : WriteAnswer(std::optional<WriteCommit>()));
}

void Worker::handle(DequeueRequest& request) {
  waiting_consumers_.push_back(std::move(request.reply));
}

void Worker::stop() {
  waiting_consumers_.clear();  // each consumer receives nothing
  backend_.reset();            // closes the connection
  inbox_->close();             // requests still waiting are dropped unanswered
}

}  // namespace kv
