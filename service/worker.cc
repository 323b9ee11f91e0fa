#include "service/worker.h"

#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "sqlite/data_version.h"
#include "sqlite/queue.h"

namespace kv {

Worker::Worker(std::unique_ptr<SqliteBackend> backend, std::shared_ptr<WorkerInbox> inbox)
    : backend_(std::move(backend)),
      inbox_(std::move(inbox)),
      consumers_(backend_->notifier(), inbox_) {}

void Worker::run(std::latch& start) {
  start.arrive_and_wait();
  if (!backend_->readonly()) {
    maintenance_.emplace();
    if (auto started = maintenance_->start(*backend_); !started.ok()) return fail(started.error());
    if (auto version = read_data_version(*backend_); version.ok()) data_version_ = version.value();
  }
  bool spin = false;
  for (;;) {
    arm_commit_poll();
    std::optional<WorkerRequest> request;
    const auto event = inbox_->wait(timer_deadline(), !consumers_.empty(), &request, spin);
    spin = event == WorkerInbox::Event::Request;
    Result<void, Maintenance::Fatal> done;
    switch (event) {
      case WorkerInbox::Event::Shutdown:
        return stop();
      case WorkerInbox::Event::QueueWake:
        consumers_.woken();
        if (maintenance_) done = maintenance_->queue_woken(*backend_);
        break;
      case WorkerInbox::Event::Request:
        std::visit([this](auto& r) { handle(r); }, *request);
        break;
      case WorkerInbox::Event::Timer:
        done = on_timer();
        break;
    }
    if (!done.ok()) return fail(done.error());
  }
}

std::optional<WorkerInbox::Clock::time_point> Worker::timer_deadline() const {
  std::optional<Maintenance::Instant> due;
  if (maintenance_) due = maintenance_->next_deadline(!consumers_.empty());
  if (commit_poll_deadline_ && (!due || *commit_poll_deadline_ < *due)) due = commit_poll_deadline_;
  if (!due) return std::nullopt;
  // Deadlines are wall-clock instants; the inbox waits on the steady clock.
  return WorkerInbox::Clock::now() +
         std::chrono::duration_cast<WorkerInbox::Clock::duration>(*due - Maintenance::WallClock::now());
}

Result<void, Maintenance::Fatal> Worker::on_timer() {
  if (maintenance_) TRY_VOID(maintenance_->run_due(*backend_, consumers_));
  return poll_other_commits();
}

bool Worker::wants_commit_notice() const { return maintenance_ && !consumers_.empty(); }

void Worker::arm_commit_poll() {
  if (!wants_commit_notice()) {
    commit_poll_deadline_.reset();
  } else if (!commit_poll_deadline_) {
    commit_poll_deadline_ = Maintenance::WallClock::now() + COMMIT_POLL_PERIOD;
  }
}

// Beyond the periodic polls: while consumers wait, a commit by another
// connection (another process's enqueue, say) is noticed within one poll
// period and treated like a local wake-up. Nothing is polled otherwise.
Result<void, Maintenance::Fatal> Worker::poll_other_commits() {
  const auto now = Maintenance::WallClock::now();
  if (!commit_poll_deadline_ || *commit_poll_deadline_ > now) return {};
  commit_poll_deadline_ = now + COMMIT_POLL_PERIOD;
  // Best effort: a failed look is tried again at the next poll.
  auto version = read_data_version(*backend_);
  if (!version.ok()) return {};
  const bool changed = data_version_ && *data_version_ != version.value();
  data_version_ = version.value();
  if (changed && maintenance_) return maintenance_->queue_woken(*backend_);
  return {};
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
  if (committed && maintenance_) maintenance_->wrote(request.write);
  request.reply.send(committed ? WriteAnswer(std::optional<WriteCommit>(WriteCommit{*committed}))
                               : WriteAnswer(std::optional<WriteCommit>()));
}

void Worker::handle(DequeueRequest& request) {
  // A read-only service runs no queue: its consumers wait until it stops.
  const bool first = consumers_.empty();
  consumers_.add(std::move(request.reply), maintenance_.has_value());
  if (first && wants_commit_notice()) {
    // Look at the next turn: another connection may have enqueued while
    // nobody here waited (the version seen last is from then).
    commit_poll_deadline_ = Maintenance::WallClock::now();
  }
}

void Worker::handle(FinishRequest& request) {
  auto finished = queue_finish(*backend_, request.id, request.success,
                               to_epoch_ms(Maintenance::WallClock::now()));
  if (maintenance_) maintenance_->running_message_finished();
  request.reply.send(std::move(finished));
}

void Worker::fail(const Maintenance::Fatal& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  stop();
}

void Worker::stop() {
  consumers_.drop_all();  // each consumer receives nothing
  backend_.reset();       // closes the connection
  inbox_->close();        // requests still waiting are dropped unanswered
}

}  // namespace kv
