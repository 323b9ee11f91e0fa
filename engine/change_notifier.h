// ChangeNotifier: in-process fan-out of committed key changes to watches,
// and the queue's notify-one wake-up signal.
//
// Shared (std::shared_ptr) by every service and backend opened on one
// database file in the process. All members are thread-safe: notifications
// come from worker threads, subscriptions are made and dropped on the
// threads that poll watch streams.
//
// It also carries notices of commits made by other connections to the
// file (other processes), which carry no keys: every watch stream re-reads
// its keys on such a notice.
//
// Waiting never blocks a thread: a waiter registers a callback, which runs
// on the notifying thread (keep it short: post work elsewhere). Callbacks
// run with no lock of the notifier held, so a callback may subscribe,
// unsubscribe, register or cancel callbacks. Each registered callback runs
// at most once, and never after a cancel that returned true.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/interface.h"

namespace kv {

class ChangeNotifier;

// Notify-one signal: a notification wakes one waiter or, when nobody
// waits, is stored (at most one) and consumed by the next wait.
class NotifyOneSignal {
 public:
  using Callback = std::function<void()>;
  using WaitId = uint64_t;

  // Calls the oldest registered waiter (on this thread, after the signal's
  // lock is released), or stores the notification when nobody waits.
  void notify_one();
  // If a notification is stored, consumes it and returns 0 without
  // calling `cb`. Otherwise registers `cb` (FIFO among waiters) to be
  // called once by a later notify_one, and returns its id (never 0).
  WaitId wait(Callback cb);
  // Removes a registered waiter that has not been called yet. Returns
  // false if it was already called, or is being called right now on
  // another thread (or was never registered).
  bool cancel(WaitId id);

 private:
  std::mutex mu_;
  bool stored_ = false;                                // guarded by mu_
  uint64_t next_id_ = 1;                               // guarded by mu_
  std::deque<std::pair<WaitId, Callback>> waiters_;    // guarded by mu_, FIFO
};

// Broadcast signal: a notification wakes every registered waiter once and
// advances the signal's epoch. A waiter registers against the epoch it last
// looked at, so a notification given in between is not missed.
class BroadcastSignal {
 public:
  using Callback = std::function<void()>;
  using WaitId = uint64_t;

  // The number of notifications so far.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Advances the epoch, then calls every registered waiter (on this
  // thread, after the signal's lock is released).
  void notify_all();
  // If the epoch still equals `seen`, registers `cb` to be called once by
  // the next notify_all and returns its id (never 0). Otherwise calls `cb`
  // at once, on this thread, and returns 0.
  WaitId wait(uint64_t seen, Callback cb);
  // Removes a registered waiter that has not been called yet. Returns
  // false if it was already called or is being called right now.
  bool cancel(WaitId id);
  // Number of registered waiters (for tests).
  size_t waiter_count() const;

 private:
  mutable std::mutex mu_;
  std::atomic<uint64_t> epoch_{0};                      // written under mu_
  uint64_t next_id_ = 1;                                // guarded by mu_
  std::unordered_map<WaitId, Callback> waiters_;        // guarded by mu_
};

// One subscriber's view of one key's latest-value cell. Dropping it
// unsubscribes. Not thread-safe itself: used by one poller at a time (its
// registered callback runs on a notifying thread, though).
class KeySubscription {
 public:
  KeySubscription(KeySubscription&&) noexcept;
  KeySubscription& operator=(KeySubscription&&) noexcept;
  ~KeySubscription();

  const std::string& key() const { return key_; }
  // True when the cell's counter differs from what this subscription saw.
  bool has_changed() const;
  // Marks the cell's current value as seen and returns it.
  Versionstamp mark_seen();
  // Calls `cb` once, on the notifying thread, as soon as the cell's counter
  // differs from what this subscription has seen (at once, on this thread,
  // if it already does). Replaces any earlier registered callback.
  void on_change(std::function<void()> cb);
  // Drops a registered callback that has not run yet. Returns true if it
  // was dropped (it will never run); false if none was registered or it
  // has run or is running on a notifying thread.
  bool cancel_on_change();

  struct Cell;  // implementation detail

 private:
  friend class ChangeNotifier;
  KeySubscription() = default;
  void release();

  std::string key_;
  std::weak_ptr<ChangeNotifier> notifier_;
  std::shared_ptr<Cell> cell_;
  uint64_t seen_ = 0;
  uint64_t callback_id_ = 0;  // 0: none registered
};

class ChangeNotifier : public std::enable_shared_from_this<ChangeNotifier> {
 public:
  static std::shared_ptr<ChangeNotifier> create();

  // Raises the key's cell to `versionstamp` if the key is subscribed and
  // the value is greater than the cell's; wakes its subscribers then.
  void notify_key_changed(std::string_view key, const Versionstamp& versionstamp);
  KeySubscription subscribe(std::string_view key);
  NotifyOneSignal& dequeue_signal() { return dequeue_signal_; }

  // A commit made by another connection to the file (learned by polling
  // its data version): wakes every waiting watch stream of this notifier,
  // which re-reads its keys. Such a notice names no keys, so a stream
  // reports only if one of its entries differs from its last report.
  void notify_external_commit() { external_commits_.notify_all(); }
  // Streams wait here for notify_external_commit.
  BroadcastSignal& external_commits() { return external_commits_; }
  // True while any key is subscribed, i.e. while some watch stream follows
  // a key of this file. Lock-free: cheap enough to ask on every turn of a
  // worker loop.
  bool has_subscriptions() const { return key_cell_count_.load(std::memory_order_relaxed) > 0; }

  // Number of keys with a cell (for tests).
  size_t subscribed_key_count() const;
  // Number of subscriptions of `key` (0 if it has no cell).
  size_t receiver_count(std::string_view key) const;

 private:
  friend class KeySubscription;
  ChangeNotifier() = default;
  void unsubscribe(KeySubscription& sub);

  // Transparent hashing, so a notification of an unwatched key looks the
  // key up without copying it into a std::string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using CellMap = std::unordered_map<std::string, std::shared_ptr<KeySubscription::Cell>,
                                     KeyHash, std::equal_to<>>;

  mutable std::shared_mutex mu_;
  CellMap key_cells_;  // guarded by mu_
  std::atomic<size_t> key_cell_count_{0};  // key_cells_.size(), written under mu_
  NotifyOneSignal dequeue_signal_;
  BroadcastSignal external_commits_;
};

}  // namespace kv
