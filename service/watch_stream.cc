#include "service/watch_stream.h"

#include <atomic>
#include <optional>
#include <utility>

#include "service/reply.h"
#include "service/worker_request.h"

namespace kv {

namespace {

// Why a waiting stream woke.
enum class Wake : int { KeyChanged = 0, ExternalCommit = 1, Closed = 2 };

// One wait of a stream: the callbacks registered for it (one per
// subscription, one for other connections' commits, one for the close)
// share it, and the first to fire takes the stream on. While the stream is
// still registering them, a callback that fires only records its reason
// and the registering thread carries on with it.
enum WaitState : int { kArming = 0, kArmed = 1, kTaken = 2, kFiredWhileArming = 10 };

}  // namespace

struct WatchStream::State {
  // Constant after construction.
  std::vector<std::string> bounds;  // each key followed by one zero byte
  std::vector<ReadRange> ranges;    // views into `bounds`: [key, key + 00), limit 1
  std::shared_ptr<ChangeNotifier> notifier;
  std::shared_ptr<WorkerInbox> primary;
  std::shared_ptr<BroadcastSignal> closed;

  // Touched only by the stream's current activity (the poll, then the
  // callback or read reply that carries it on), one at a time.
  Done done;
  bool started = false;  // subscribed and first read sent
  bool reported = false;
  bool failed = false;   // an error was yielded: the next poll ends
  bool ended = false;
  std::vector<KeySubscription> subscriptions;  // in key order
  Versionstamp read_versionstamp;
  // A change of ours above read_versionstamp was seen and is not yet
  // covered by a report.
  bool local_pending = false;
  // The epoch of other connections' commit notices when the last read was
  // sent: a later notice may not be in that read.
  uint64_t external_epoch = 0;
  // The versionstamp of each key's entry in the last report (none: no
  // entry); every write of a key gives it a new versionstamp.
  std::vector<std::optional<Versionstamp>> last_report;
  BroadcastSignal::WaitId external_wait = 0;
  BroadcastSignal::WaitId close_wait = 0;

  struct Wait {
    std::atomic<int> state{kArming};
    std::shared_ptr<State> stream;
  };

  static void subscribe_and_read(std::shared_ptr<State> s);
  static void start_read(std::shared_ptr<State> s);
  static void on_read(std::shared_ptr<State> s,
                      std::optional<Result<SnapshotReadResult, StorageError>> answer);
  static void wait_for_change(std::shared_ptr<State> s);
  static void fire(const std::shared_ptr<Wait>& w, Wake why);
  static void cancel_waits(State& s);
  static void end(std::shared_ptr<State> s);
  static void deliver(std::shared_ptr<State> s, WatchItem item);
};

WatchStream::WatchStream(std::vector<std::string> keys, std::shared_ptr<ChangeNotifier> notifier,
                         std::shared_ptr<WorkerInbox> primary, std::shared_ptr<BroadcastSignal> closed)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.bounds = std::move(keys);
  for (std::string& b : s.bounds) b.push_back('\0');
  s.ranges.reserve(s.bounds.size());
  for (const std::string& b : s.bounds) {
    const std::string_view end(b);
    s.ranges.push_back(ReadRange{end.substr(0, end.size() - 1), end, 1, false});
  }
  s.last_report.resize(s.bounds.size());
  s.notifier = std::move(notifier);
  s.primary = std::move(primary);
  s.closed = std::move(closed);
}

WatchStream::~WatchStream() = default;

void WatchStream::next(Done done) && {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) {
    done(WatchStream(), WatchEnd{});
    return;
  }
  s->done = std::move(done);
  if (s->ended || s->failed) return State::end(std::move(s));
  if (!s->started) return State::subscribe_and_read(std::move(s));
  State::wait_for_change(std::move(s));
}

// The subscriptions exist before the first read, so a commit the read does
// not see raises its key's cell above the read's versionstamp.
void WatchStream::State::subscribe_and_read(std::shared_ptr<State> s) {
  s->started = true;
  s->subscriptions.reserve(s->ranges.size());
  for (const ReadRange& r : s->ranges) s->subscriptions.push_back(s->notifier->subscribe(r.start));
  start_read(std::move(s));
}

void WatchStream::State::start_read(std::shared_ptr<State> s) {
  s->external_epoch = s->notifier->external_commits().epoch();
  // Held here: a closed channel drops the request, and its reply answers
  // "dropped" at once, on this thread, which may release the stream.
  const std::shared_ptr<WorkerInbox> primary = s->primary;
  std::vector<ReadRange> ranges = s->ranges;
  using Answer = Result<SnapshotReadResult, StorageError>;
  primary->send(ReadRequest{std::move(ranges), {}, Reply<Answer>([s = std::move(s)](std::optional<Answer> a) mutable {
                             on_read(std::move(s), std::move(a));
                           })});
}

void WatchStream::State::on_read(std::shared_ptr<State> s,
                                 std::optional<Result<SnapshotReadResult, StorageError>> answer) {
  if (!answer) return end(std::move(s));  // the database was closed
  if (!answer->ok()) {
    s->failed = true;
    const StorageError& e = answer->error();
    return deliver(std::move(s), JsErrorBox{std::string(e.class_name()), e.message()});
  }
  SnapshotReadResult& result = answer->value();
  const Versionstamp before = s->read_versionstamp;
  s->read_versionstamp = result.versionstamp;

  // Changes notified while the read was on its way: those up to the read's
  // versionstamp are in it; a later one calls for one further read (however
  // many commits came, it is one read).
  bool again = false;
  for (KeySubscription& sub : s->subscriptions) {
    if (!sub.has_changed()) continue;
    const Versionstamp v = sub.mark_seen();
    if (v > before) s->local_pending = true;
    if (v > s->read_versionstamp) again = true;
  }

  bool differs = !s->reported;
  for (size_t i = 0; i < result.ranges.size() && i < s->last_report.size(); ++i) {
    const auto& entries = result.ranges[i].entries;
    std::optional<Versionstamp> now;
    if (!entries.empty()) now = entries.front().versionstamp;
    if (now != s->last_report[i]) {
      differs = true;
      s->last_report[i] = now;
    }
  }
  // Woken only by another connection's commit notice, and nothing changed:
  // no report, wait again.
  if (!s->local_pending && !differs) return wait_for_change(std::move(s));

  s->local_pending = again;
  s->reported = true;
  WatchReport report;
  report.reserve(result.ranges.size());
  for (ReadRangeOutput& r : result.ranges) {
    WatchKeyChanged changed;
    if (!r.entries.empty()) changed.entry.emplace(std::move(r.entries.front()));
    report.emplace_back(std::move(changed));
  }
  deliver(std::move(s), std::move(report));
}

void WatchStream::State::wait_for_change(std::shared_ptr<State> s) {
  for (;;) {
    if (s->closed->epoch() != 0 || s->subscriptions.empty()) return end(std::move(s));
    // A change not above the last read's versionstamp is in that read:
    // taken as seen.
    for (KeySubscription& sub : s->subscriptions) {
      if (sub.has_changed() && sub.mark_seen() > s->read_versionstamp) s->local_pending = true;
    }
    if (s->local_pending || s->notifier->external_commits().epoch() != s->external_epoch) {
      return start_read(std::move(s));
    }

    auto w = std::make_shared<Wait>();
    w->stream = s;
    for (KeySubscription& sub : s->subscriptions) sub.on_change([w] { fire(w, Wake::KeyChanged); });
    s->external_wait = s->notifier->external_commits().wait(s->external_epoch,
                                                            [w] { fire(w, Wake::ExternalCommit); });
    s->close_wait = s->closed->wait(0, [w] { fire(w, Wake::Closed); });
    int st = kArming;
    if (w->state.compare_exchange_strong(st, kArmed, std::memory_order_acq_rel)) return;

    // Woken while registering: this thread carries on.
    cancel_waits(*s);
    const auto why = static_cast<Wake>(st - kFiredWhileArming);
    if (why == Wake::Closed) return end(std::move(s));
    if (why == Wake::ExternalCommit) return start_read(std::move(s));
    // A key changed: look at the subscriptions again.
  }
}

void WatchStream::State::fire(const std::shared_ptr<Wait>& w, Wake why) {
  int st = w->state.load(std::memory_order_acquire);
  for (;;) {
    if (st == kArming) {
      if (w->state.compare_exchange_weak(st, kFiredWhileArming + static_cast<int>(why),
                                         std::memory_order_acq_rel)) {
        return;
      }
    } else if (st == kArmed) {
      if (w->state.compare_exchange_weak(st, kTaken, std::memory_order_acq_rel)) break;
    } else {
      return;  // another callback took the stream on
    }
  }
  std::shared_ptr<State> s = w->stream;
  cancel_waits(*s);
  switch (why) {
    case Wake::Closed: return end(std::move(s));
    case Wake::ExternalCommit: return start_read(std::move(s));
    case Wake::KeyChanged: return wait_for_change(std::move(s));
  }
}

// Callbacks that are running right now cannot be cancelled; they find the
// wait taken and return.
void WatchStream::State::cancel_waits(State& s) {
  for (KeySubscription& sub : s.subscriptions) sub.cancel_on_change();
  if (s.external_wait != 0) s.notifier->external_commits().cancel(std::exchange(s.external_wait, 0));
  if (s.close_wait != 0) s.closed->cancel(std::exchange(s.close_wait, 0));
}

void WatchStream::State::end(std::shared_ptr<State> s) {
  s->ended = true;
  s->subscriptions.clear();  // unsubscribes now rather than when the handle goes
  deliver(std::move(s), WatchEnd{});
}

void WatchStream::State::deliver(std::shared_ptr<State> s, WatchItem item) {
  Done done = std::move(s->done);
  done(WatchStream(std::move(s)), std::move(item));
}

}  // namespace kv
