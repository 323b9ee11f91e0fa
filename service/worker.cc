#include "service/worker.h"

#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/memory_release.h"
#include "service/queue_group.h"
#include "service/read_group.h"
#include "service/write_group.h"

namespace kv {

namespace {

// A present versionstamp becomes a commit, an absent one the no-commit
// answer; an error stays that error.
WriteAnswer write_answer(WriteEntry entry) {
  if (!entry.ok()) return Err{std::move(entry).error()};
  std::optional<WriteCommit> commit;
  if (entry.value()) commit = WriteCommit{*entry.value()};
  return commit;
}

}  // namespace

Worker::Worker(std::unique_ptr<StorageEngine> backend, std::shared_ptr<WorkerInbox> inbox,
               bool primary)
    : backend_(std::move(backend)),
      inbox_(std::move(inbox)),
      primary_(primary),
      consumers_(backend_->notifier(), inbox_) {}

void Worker::run(StartLatch& start) {
  if (!inbox_->begin()) {
    start.count_down();  // stopped by its closer before it began
    return;
  }
  start.arrive_and_wait();
  if (!begin_serving()) return;
  bool spin = false;
  for (;;) {
    arm_commit_poll();
    std::optional<WorkerRequest> request;
    const auto event = inbox_->wait(timer_deadline(), !consumers_.empty(), &request, spin);
    spin = event == WorkerInbox::Event::Request;
    if (!serve(event, request)) return;
  }
}

WorkerPool::Turn Worker::turn() {
  using End = WorkerPool::Turn::End;
  if (!begun_) {
    begun_ = true;
    if (!inbox_->begin()) return {End::Done, {}};  // stopped by its closer before it began
    if (!begin_serving()) return {End::Done, {}};
  } else if (inbox_->stop_claimed()) {
    return {End::Done, {}};  // stopped by its closer while parked
  }
  const auto until = WorkerInbox::Clock::now() + WorkerPool::kTurnTime;
  for (size_t served = 0; served < WorkerPool::kTurnEvents; ++served) {
    // Nothing of the worker's state may be touched once poll() has parked
    // it: its closer may then claim its stop and stop it on its own thread.
    arm_commit_poll();
    const auto deadline = timer_deadline();
    std::optional<WorkerRequest> request;
    const auto event = inbox_->poll(deadline, !consumers_.empty(), &request);
    if (event == WorkerInbox::Event::Idle) return {End::Park, deadline};
    if (!serve(event, request)) return {End::Done, {}};
    if (WorkerInbox::Clock::now() >= until) break;
  }
  return {End::Yield, {}};
}

bool Worker::begin_serving() {
  // The version is taken before the start-up maintenance reads the queue,
  // so that a message another connection enqueues in between changes it
  // and is noticed once a consumer waits; taken after, it would already
  // include that commit, and the message would wait for the slow poll.
  if (primary_) {
    if (auto version = backend_->data_version(); version.ok()) data_version_ = version.value();
  }
  // Upkeep of the database (lease clean-up, renewals, hand-outs, expiry)
  // is the writable primary's alone: a reader that may write still leaves
  // it to the primary, so one open runs one maintenance loop.
  if (backend_->role() == EngineRole::Primary && !backend_->readonly()) {
    maintenance_.emplace();
    if (auto started = maintenance_->start(*backend_); !started.ok()) {
      fail(started.error());
      return false;
    }
  }
  last_request_ = WorkerInbox::Clock::now();
  return true;
}

bool Worker::serve(WorkerInbox::Event event, std::optional<WorkerRequest>& request) {
  Result<void, Maintenance::Fatal> done;
  switch (event) {
    case WorkerInbox::Event::Shutdown:
      stop();
      return false;
    case WorkerInbox::Event::Stopped:
      return false;  // stopped by its closer
    case WorkerInbox::Event::Idle:
      return true;  // nothing to serve
    case WorkerInbox::Event::QueueWake:
      consumers_.woken();
      if (maintenance_) done = maintenance_->queue_woken(*backend_);
      break;
    case WorkerInbox::Event::Request:
      std::visit([this](auto& r) { handle(r); }, *request);
      last_request_ = WorkerInbox::Clock::now();
      memory_held_ = true;
      break;
    case WorkerInbox::Event::Timer:
      if (memory_held_ && WorkerInbox::Clock::now() >= last_request_ + RELEASE_MEMORY_AFTER) {
        memory_held_ = false;
        backend_->release_memory();
        release_memory_soon();
      }
      if (idle_for_ && WorkerInbox::Clock::now() >= last_request_ + *idle_for_) {
        if (may_retire_()) {
          stop();
          return false;
        }
        last_request_ = WorkerInbox::Clock::now();  // asked again after another while
      }
      done = on_timer();
      break;
  }
  if (!done.ok()) {
    fail(done.error());
    return false;
  }
  return true;
}

std::optional<WorkerInbox::Clock::time_point> Worker::timer_deadline() const {
  std::optional<Maintenance::Instant> due;
  if (maintenance_) due = maintenance_->next_deadline(!consumers_.empty());
  if (commit_poll_deadline_ && (!due || *commit_poll_deadline_ < *due)) due = commit_poll_deadline_;
  std::optional<WorkerInbox::Clock::time_point> idle_end;
  if (idle_for_) idle_end = last_request_ + *idle_for_;
  if (memory_held_) {
    const auto release_at = last_request_ + RELEASE_MEMORY_AFTER;
    if (!idle_end || release_at < *idle_end) idle_end = release_at;
  }
  if (!due) return idle_end;
  // Deadlines are wall-clock instants; the inbox waits on the steady clock.
  const auto at = WorkerInbox::Clock::now() +
                  std::chrono::duration_cast<WorkerInbox::Clock::duration>(*due - Maintenance::WallClock::now());
  return idle_end && *idle_end < at ? *idle_end : at;
}

Result<void, Maintenance::Fatal> Worker::on_timer() {
  if (maintenance_) TRY_VOID(maintenance_->run_due(*backend_, consumers_));
  return poll_other_commits();
}

bool Worker::wants_commit_notice() const {
  return (maintenance_ && !consumers_.empty()) ||
         (primary_ && backend_->notifier()->has_subscriptions());
}

void Worker::arm_commit_poll() {
  if (!wants_commit_notice()) {
    commit_poll_deadline_.reset();
  } else if (!commit_poll_deadline_) {
    commit_poll_deadline_ = Maintenance::WallClock::now() + COMMIT_POLL_PERIOD;
  }
}

// Beyond the periodic polls: while consumers or watches wait, a commit by
// another connection (another process's enqueue or write, say) is noticed
// within one poll period: the queue treats it like a local wake-up, and
// every watch of the file reads its keys again. Nothing is polled
// otherwise.
Result<void, Maintenance::Fatal> Worker::poll_other_commits() {
  const auto now = Maintenance::WallClock::now();
  if (!commit_poll_deadline_ || *commit_poll_deadline_ > now) return {};
  commit_poll_deadline_ = now + COMMIT_POLL_PERIOD;
  // Best effort: a failed look is tried again at the next poll.
  auto version = backend_->data_version();
  if (!version.ok()) return {};
  const bool changed = data_version_ && *data_version_ != version.value();
  data_version_ = version.value();
  if (!changed) return {};
  if (backend_->notifier()->has_subscriptions()) backend_->notifier()->notify_external_commit();
  if (maintenance_ && !consumers_.empty()) return maintenance_->queue_woken(*backend_);
  return {};
}

// A read is served together with the reads waiting right behind it, in
// one read transaction begun after all of them arrived (read_group.h). A
// plain read (answered with its entries, not encoded: a logged read or a
// watch's) is served alone, or with the plain reads behind it where the
// engine groups reads.
void Worker::handle(ReadRequest& request) {
  auto prepared = [](ReadRequest& r) {
    if (!r.prepare) return true;
    auto ranges = r.prepare();
    if (!ranges) return false;  // refused and answered by its caller's side
    r.ranges = std::move(*ranges);
    return true;
  };
  if (!request.encoded_reply) {
    if (!prepared(request)) return;
    // An engine whose every read is a round trip serves the plain reads
    // queued behind this one (the watches of one commit) together.
    if (backend_->groups_reads()) return handle_read_group(request);
    request.reply.send(backend_->snapshot_read(request.ranges));
    return;
  }
  const auto deadline = timer_deadline();
  const bool want_queue_wake = !consumers_.empty();
  std::vector<ReadRequest> group;
  std::optional<ReadRequest> next(std::move(request));
  while (next) {
    size_t ranges = 0;
    uint64_t entries = 0;
    group.clear();
    while (next) {
      ReadRequest r = std::move(*next);
      next.reset();
      if (!prepared(r)) {
        // Refused: nothing to serve.
      } else if (!r.encoded_reply) {
        r.reply.send(backend_->snapshot_read(r.ranges));
      } else {
        uint64_t more = 0;
        for (const ReadRange& range : r.ranges) more += range.limit;
        if (!group.empty() && (ranges + r.ranges.size() > kMaxGroupReadRanges ||
                               entries + more > kMaxGroupReadEntries)) {
          next.emplace(std::move(r));  // begins the next group
          break;
        }
        ranges += r.ranges.size();
        entries += more;
        group.push_back(std::move(r));
      }
      std::optional<WorkerRequest> queued;
      if (!inbox_->take_next_read(deadline, want_queue_wake, &queued)) break;
      next.emplace(std::get<ReadRequest>(std::move(*queued)));
    }
    if (!group.empty()) serve_read_group(*backend_, group);
  }
}

void Worker::handle_read_group(ReadRequest& first) {
  // Enough to answer every watch of a busy process in a few requests,
  // without holding back the requests behind them for long.
  constexpr size_t kMaxGroupRanges = 4096;
  std::vector<ReadRequest> group;
  size_t ranges = first.ranges.size();
  group.push_back(std::move(first));
  const auto deadline = timer_deadline();
  const bool want_queue_wake = !consumers_.empty();
  while (ranges < kMaxGroupRanges) {
    std::optional<WorkerRequest> next;
    if (!inbox_->take_next_read(deadline, want_queue_wake, &next)) break;
    ReadRequest& r = std::get<ReadRequest>(*next);
    if (r.prepare) {
      auto prepared = r.prepare();
      if (!prepared) continue;
      r.ranges = std::move(*prepared);
    }
    if (r.encoded_reply) {
      r.encoded_reply->send(snapshot_read_encoded(*backend_, r.ranges));
      continue;
    }
    ranges += r.ranges.size();
    group.push_back(std::move(r));
  }
  std::vector<std::span<const ReadRange>> reads;
  reads.reserve(group.size());
  for (const ReadRequest& r : group) reads.emplace_back(r.ranges);
  auto answers = backend_->snapshot_read_many(reads);
  for (size_t i = 0; i < group.size(); ++i) group[i].reply.send(std::move(answers[i]));
}

// A write request is served together with the write requests waiting
// right behind it: they are committed as one group (one transaction, one
// flush), each answered after the group's commit.
void Worker::handle(WriteRequest& request) {
  std::vector<WriteRequest> group;
  std::vector<AtomicWrite> writes;
  size_t bytes = 0;
  auto admit = [&](WriteRequest& r) {
    if (r.prepare) {
      auto write = r.prepare();
      if (!write) return;  // refused and answered by its caller's side
      r.write = std::move(*write);
    }
    bytes += write_bytes(r.write);
    writes.push_back(std::move(r.write));
    group.push_back(std::move(r));
  };
  admit(request);
  const auto deadline = timer_deadline();
  const bool want_queue_wake = !consumers_.empty();
  while (writes.size() < kMaxGroupWrites && bytes < kMaxGroupBytes) {
    std::optional<WorkerRequest> next;
    if (!inbox_->take_next_write(deadline, want_queue_wake, &next)) break;
    admit(std::get<WriteRequest>(*next));
  }
  if (writes.empty()) return;

  auto entries = commit_write_group(*backend_, writes);
  for (size_t i = 0; i < group.size(); ++i) {
    if (maintenance_ && entries[i].ok() && entries[i].value()) maintenance_->wrote(writes[i]);
    group[i].reply.send(write_answer(std::move(entries[i])));
  }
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

// A finish is served together with the finishes waiting right behind it:
// one transaction for all, each answered after its commit.
void Worker::handle(FinishRequest& request) {
  std::vector<FinishRequest> group;
  group.push_back(std::move(request));
  const auto deadline = timer_deadline();
  const bool want_queue_wake = !consumers_.empty();
  while (group.size() < kMaxFinishGroup) {
    std::optional<WorkerRequest> next;
    if (!inbox_->take_next_finish(deadline, want_queue_wake, &next)) break;
    group.push_back(std::get<FinishRequest>(std::move(*next)));
  }
  std::vector<QueueFinish> finishes;
  finishes.reserve(group.size());
  for (const FinishRequest& r : group) finishes.push_back(QueueFinish{r.id, r.success});

  auto entries = finish_group(*backend_, finishes, to_epoch_ms(Maintenance::WallClock::now()));
  if (maintenance_) maintenance_->running_message_finished();
  for (size_t i = 0; i < group.size(); ++i) group[i].reply.send(std::move(entries[i]));
}

void Worker::handle(StatsRequest& request) {
  request.reply.send(backend_->stats(to_epoch_ms(Maintenance::WallClock::now())));
}

void Worker::handle(EngineTaskRequest& request) { request.task.send(backend_.get()); }

void Worker::fail(const Maintenance::Fatal& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The readers are told first: once this worker's requests are answered
  // as closed, no read sent afterwards is served.
  if (on_fatal_) on_fatal_();
  stop();
}

void Worker::stop() {
  consumers_.drop_all();  // each consumer receives nothing
  backend_.reset();       // closes the connection
  inbox_->close();        // requests still waiting are dropped unanswered
}

}  // namespace kv
