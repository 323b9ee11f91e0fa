/*
 * Hands out wake-ups by moving callbacks out of their tables under a lock and running them once it
 * is released. Subscribers of one key share a cell found through the notifier's map:
 * notify_key_changed raises its value and counter, and a subscription compares that counter with
 * the one it last saw. Where both locks are needed, the notifier's mu_ is taken before the cell's
 * mu. A subscription holds its cell strongly and the notifier weakly, so it can outlive the
 * notifier.
 */
#include "engine/change_notifier.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kv {

// A latest-value cell: the last versionstamp notified for a key, with a
// counter that advances on every change. Receivers remember the counter
// value they last saw; callbacks wait for it to move.
struct KeySubscription::Cell {
  std::mutex mu;
  Versionstamp value;     // guarded by mu; ten zero bytes at first
  uint64_t counter = 0;   // guarded by mu
  // Starts at 1 because a subscription's callback_id_ of 0 means that none is registered.
  uint64_t next_callback_id = 1;  // guarded by mu
  std::unordered_map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Number of subscriptions holding this cell. Changed only under the
  // notifier's exclusive lock, which makes the last-receiver test exact.
  size_t receivers = 0;
};

namespace {

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "internal fault in the change notifier: %s\n", what);
  std::abort();
}

}  // namespace

// ---- NotifyOneSignal ----

void NotifyOneSignal::notify_one() {
  Callback cb;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      // A flag, not a count: three notifications with nobody waiting still satisfy only one later
      // wait.
      stored_ = true;
      return;
    }
    cb = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  cb();
}

NotifyOneSignal::WaitId NotifyOneSignal::wait(Callback cb) {
  std::lock_guard lock(mu_);
  // Notifications are stored only while the queue is empty, and are consumed here before anyone
  // queues, so a newcomer cannot overtake an older waiter.
  if (stored_) {
    stored_ = false;
    return 0;
  }
  const WaitId id = next_id_++;
  waiters_.emplace_back(id, std::move(cb));
  return id;
}

bool NotifyOneSignal::cancel(WaitId id) {
  // The callback's captures may have destructors that call back into this signal, which would
  // deadlock on mu_ if they ran under it.
  Callback dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

// ---- BroadcastSignal ----

void BroadcastSignal::notify_all() {
  std::unordered_map<WaitId, Callback> woken;
  {
    std::lock_guard lock(mu_);
    // The epoch moves in the same critical section as the swap. A waiter that saw epoch 4 is
    // therefore either in the swapped table or finds 5 in wait() and runs at once.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    woken.swap(waiters_);
  }
  for (auto& [id, cb] : woken) cb();
}

BroadcastSignal::WaitId BroadcastSignal::wait(uint64_t seen, Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (epoch_.load(std::memory_order_relaxed) == seen) {
      const WaitId id = next_id_++;
      waiters_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

bool BroadcastSignal::cancel(WaitId id) {
  Callback dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;
  dropped = std::move(it->second);
  waiters_.erase(it);
  return true;
}

size_t BroadcastSignal::waiter_count() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

// ---- KeySubscription ----

KeySubscription::KeySubscription(KeySubscription&& o) noexcept
    : key_(std::move(o.key_)),
      notifier_(std::move(o.notifier_)),
      cell_(std::move(o.cell_)),
      seen_(o.seen_),
      callback_id_(std::exchange(o.callback_id_, 0)) {}

KeySubscription& KeySubscription::operator=(KeySubscription&& o) noexcept {
  if (this != &o) {
    // Must come before the members are overwritten, since unsubscribing needs the old key and
    // cell.
    release();
    key_ = std::move(o.key_);
    notifier_ = std::move(o.notifier_);
    cell_ = std::move(o.cell_);
    seen_ = o.seen_;
    callback_id_ = std::exchange(o.callback_id_, 0);
  }
  return *this;
}

KeySubscription::~KeySubscription() { release(); }

void KeySubscription::release() {
  // A moved-from subscription has no cell, so its destructor does not lower the receiver count a
  // second time.
  if (!cell_) return;
  // Other subscribers may keep the cell alive, and a callback left in it would still run after
  // this subscription is gone.
  cancel_on_change();
  if (auto notifier = notifier_.lock()) notifier->unsubscribe(*this);
  cell_.reset();
  notifier_.reset();
}

bool KeySubscription::has_changed() const {
  std::lock_guard lock(cell_->mu);
  return cell_->counter != seen_;
}

Versionstamp KeySubscription::mark_seen() {
  std::lock_guard lock(cell_->mu);
  // Counter and value are read under one lock, so the returned value is the one that belongs to
  // the counter marked as seen.
  seen_ = cell_->counter;
  return cell_->value;
}

void KeySubscription::on_change(std::function<void()> cb) {
  std::function<void()> replaced;  // destroyed outside the cell's lock
  {
    std::lock_guard lock(cell_->mu);
    if (callback_id_ != 0) {
      auto it = cell_->callbacks.find(callback_id_);
      if (it != cell_->callbacks.end()) {
        replaced = std::move(it->second);
        cell_->callbacks.erase(it);
      }
      callback_id_ = 0;
    }
    // notify_key_changed advances the counter under this same lock, so a change is either noticed
    // here or finds the callback registered.
    if (cell_->counter == seen_) {
      callback_id_ = cell_->next_callback_id++;
      cell_->callbacks.emplace(callback_id_, std::move(cb));
      return;
    }
  }
  cb();
}

bool KeySubscription::cancel_on_change() {
  if (callback_id_ == 0 || !cell_) return false;
  std::function<void()> dropped;
  {
    std::lock_guard lock(cell_->mu);
    auto it = cell_->callbacks.find(std::exchange(callback_id_, 0));
    // callback_id_ is not cleared when a callback runs, so a missing table entry is what shows
    // that a notification has already taken it.
    if (it == cell_->callbacks.end()) return false;
    dropped = std::move(it->second);
    cell_->callbacks.erase(it);
  }
  return true;
}

// ---- ChangeNotifier ----

std::shared_ptr<ChangeNotifier> ChangeNotifier::create() {
  return std::shared_ptr<ChangeNotifier>(new ChangeNotifier());
}

void ChangeNotifier::notify_key_changed(std::string_view key, const Versionstamp& versionstamp) {
  std::unordered_map<uint64_t, std::function<void()>> woken;
  {
    std::shared_lock lock(mu_);
    auto it = key_cells_.find(key);
    if (it == key_cells_.end()) return;
    KeySubscription::Cell& cell = *it->second;
    std::lock_guard cell_lock(cell.mu);
    // Threads may notify out of order: after 5, a late 4 or a repeated 5 leaves the cell alone and
    // wakes nobody.
    if (!(versionstamp > cell.value)) return;
    cell.value = versionstamp;
    ++cell.counter;
    woken.swap(cell.callbacks);
  }
  // Outside every lock: a callback may subscribe, unsubscribe or cancel.
  for (auto& [id, cb] : woken) cb();
}

KeySubscription ChangeNotifier::subscribe(std::string_view key) {
  KeySubscription sub;
  sub.key_ = std::string(key);
  sub.notifier_ = weak_from_this();
  std::unique_lock lock(mu_);
  auto it = key_cells_.find(key);
  if (it == key_cells_.end()) {
    it = key_cells_.emplace(sub.key_, std::make_shared<KeySubscription::Cell>()).first;
    key_cell_count_.store(key_cells_.size(), std::memory_order_relaxed);
  }
  sub.cell_ = it->second;
  ++sub.cell_->receivers;
  std::lock_guard cell_lock(sub.cell_->mu);
  // Starts at the current counter, so changes made before the subscription do not count as new.
  // Joining at counter 7, has_changed() stays false until it reaches 8.
  sub.seen_ = sub.cell_->counter;
  return sub;
}

void ChangeNotifier::unsubscribe(KeySubscription& sub) {
  std::unique_lock lock(mu_);
  auto it = key_cells_.find(std::string_view(sub.key_));
  if (it == key_cells_.end() || it->second != sub.cell_) {
    internal_fault("the entry should still exist");
  }
  if (--it->second->receivers == 0) {
    // The subscription still owns the cell, which outlives this erase until release() resets it. A
    // later subscribe to the key starts with a fresh cell.
    key_cells_.erase(it);
    key_cell_count_.store(key_cells_.size(), std::memory_order_relaxed);
  }
}

size_t ChangeNotifier::subscribed_key_count() const {
  std::shared_lock lock(mu_);
  return key_cells_.size();
}

size_t ChangeNotifier::receiver_count(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = key_cells_.find(key);
  return it == key_cells_.end() ? 0 : it->second->receivers;
}

}  // namespace kv
