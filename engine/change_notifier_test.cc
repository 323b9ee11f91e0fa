/*
 * Exercises key subscriptions and both signals, mostly on one thread, where a callback runs inside
 * the notify call and plain counters can be checked right after it. Subscriptions sit in
 * std::optional where a test must drop one at a chosen point, and the key and receiver counts then
 * show what the drop removed. The last test uses real threads and counts broken promises in an
 * atomic instead.
 */
#include "engine/change_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kv {
namespace {

Versionstamp vs(uint64_t v) { return Versionstamp::from_version(v); }

TEST(ChangeNotifier, SubscriptionsOfOneKeyShareACell) {
  auto n = ChangeNotifier::create();
  std::optional<KeySubscription> a = n->subscribe("k");
  std::optional<KeySubscription> b = n->subscribe("k");
  EXPECT_EQ(n->subscribed_key_count(), 1u);
  EXPECT_EQ(n->receiver_count("k"), 2u);
  EXPECT_FALSE(a->has_changed());
  EXPECT_EQ(a->mark_seen(), Versionstamp{});  // a new cell holds ten zero bytes

  n->notify_key_changed("k", vs(3));
  EXPECT_TRUE(a->has_changed());
  EXPECT_TRUE(b->has_changed());
  // Each subscription keeps its own seen counter, so marking the change here does not mark it for
  // b.
  EXPECT_EQ(a->mark_seen(), vs(3));
  EXPECT_FALSE(a->has_changed());

  a.reset();
  EXPECT_EQ(n->receiver_count("k"), 1u);
  n->notify_key_changed("k", vs(4));
  // b never marked version 3. A cell keeps no history, so it gets only the latest value, 4.
  EXPECT_EQ(b->mark_seen(), vs(4));
  b.reset();
  EXPECT_EQ(n->subscribed_key_count(), 0u);
}

TEST(ChangeNotifier, OnlyAGreaterVersionstampWakes) {
  auto n = ChangeNotifier::create();
  KeySubscription s = n->subscribe("k");
  n->notify_key_changed("k", vs(5));
  // Without this the subscription would still be behind the cell, and on_change would run the
  // callback at once instead of registering it.
  s.mark_seen();
  int calls = 0;
  s.on_change([&] { ++calls; });
  n->notify_key_changed("k", vs(5));
  n->notify_key_changed("k", vs(4));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(s.has_changed());
  // The trailing two bytes take part in the order.
  Versionstamp v = vs(5);
  // Raises only the last of the ten bytes, so v is greater than the stored stamp although both
  // carry version 5.
  v.bytes[9] = 1;
  n->notify_key_changed("k", v);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.mark_seen(), v);
}

TEST(ChangeNotifier, UnwatchedKeyCreatesNoEntry) {
  auto n = ChangeNotifier::create();
  n->notify_key_changed("nobody", vs(1));
  EXPECT_EQ(n->subscribed_key_count(), 0u);
  KeySubscription s = n->subscribe("other");
  // Repeats the check with a map that is not empty, so the look-up has to miss beside an existing
  // entry.
  n->notify_key_changed("nobody", vs(1));
  EXPECT_EQ(n->subscribed_key_count(), 1u);
  EXPECT_FALSE(s.has_changed());
}

TEST(ChangeNotifier, CallbackRunsOnceAndAtOnceWhenAlreadyChanged) {
  auto n = ChangeNotifier::create();
  KeySubscription s = n->subscribe("k");
  int calls = 0;
  s.on_change([&] { ++calls; });
  n->notify_key_changed("k", vs(1));
  // The first notification took the callback out of the cell, so this one raises the counter but
  // finds nothing to run.
  n->notify_key_changed("k", vs(2));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s.cancel_on_change());  // it already ran
  // Not marked seen: a new registration runs immediately, on this thread.
  s.on_change([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // Catches up with the counter, so that the next callback is registered and there is something to
  // cancel.
  s.mark_seen();
  s.on_change([&] { ++calls; });
  EXPECT_TRUE(s.cancel_on_change());
  n->notify_key_changed("k", vs(3));
  EXPECT_EQ(calls, 2);
  // Replacing a callback drops the earlier one.
  s.mark_seen();
  int first = 0, second = 0;
  s.on_change([&] { ++first; });
  s.on_change([&] { ++second; });
  n->notify_key_changed("k", vs(4));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ChangeNotifier, CallbackMaySubscribeAndUnsubscribeWithoutDeadlock) {
  auto n = ChangeNotifier::create();
  std::optional<KeySubscription> s = n->subscribe("k");
  std::optional<KeySubscription> other = n->subscribe("k");
  std::optional<KeySubscription> late;
  // Both calls in this callback need the notifier's exclusive lock, so the test would hang if
  // notify_key_changed still held its shared lock while running callbacks.
  s->on_change([&] {
    late = n->subscribe("k2");  // takes the exclusive lock
    other.reset();              // unsubscribes
  });
  n->notify_key_changed("k", vs(1));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(other.has_value());
  // "k" had two receivers, s and other; the callback dropped one of them.
  EXPECT_EQ(n->receiver_count("k"), 1u);
  EXPECT_EQ(n->receiver_count("k2"), 1u);
}

TEST(ChangeNotifier, SubscriptionOutlivingItsNotifier) {
  std::optional<KeySubscription> s;
  {
    auto n = ChangeNotifier::create();
    s = n->subscribe("k");
  }
  // The notifier and its map are gone, but the subscription's own reference keeps the cell alive
  // to be read.
  EXPECT_FALSE(s->has_changed());
  // The weak reference no longer locks, so release() skips unsubscribe and just lets go of the
  // cell.
  s.reset();  // only drops the receiving side
}

TEST(ChangeNotifier, MovedSubscriptionKeepsItsPlace) {
  auto n = ChangeNotifier::create();
  KeySubscription a = n->subscribe("k");
  // The receiver count must stay at 1: the move hands over the cell without subscribing again, and
  // leaves a with nothing to release.
  KeySubscription b = std::move(a);
  EXPECT_EQ(n->receiver_count("k"), 1u);
  KeySubscription c = n->subscribe("j");
  c = std::move(b);  // drops "j", takes over "k"
  EXPECT_EQ(n->receiver_count("j"), 0u);
  EXPECT_EQ(n->receiver_count("k"), 1u);
  EXPECT_EQ(c.key(), "k");
}

TEST(NotifyOneSignal, StoresAtMostOneNotification) {
  NotifyOneSignal sig;
  sig.notify_one();
  sig.notify_one();
  int calls = 0;
  // Returning 0 means the callback was discarded, not called, which is why calls is still 0 below.
  EXPECT_EQ(sig.wait([&] { ++calls; }), 0u);  // consumed the stored one
  auto id = sig.wait([&] { ++calls; });       // nothing stored any more
  EXPECT_NE(id, 0u);
  EXPECT_EQ(calls, 0);
  sig.notify_one();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sig.cancel(id));
}

TEST(NotifyOneSignal, WakesOneWaiterInOrderAndHonoursCancel) {
  NotifyOneSignal sig;
  std::vector<int> order;
  auto a = sig.wait([&] { order.push_back(1); });
  auto b = sig.wait([&] { order.push_back(2); });
  sig.wait([&] { order.push_back(3); });
  EXPECT_TRUE(sig.cancel(b));
  EXPECT_FALSE(sig.cancel(b));
  sig.notify_one();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_FALSE(sig.cancel(a));
  // The queue held 1, 2 and 3. With 1 already woken and 2 cancelled, this reaches 3.
  sig.notify_one();
  sig.notify_one();  // nobody waits: stored
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(sig.wait([] {}), 0u);
}

TEST(BroadcastSignal, WakesEveryWaiterOnceAndMissesNoNotificationGivenBeforeTheWait) {
  BroadcastSignal sig;
  std::vector<int> woken;
  const uint64_t seen = sig.epoch();
  auto a = sig.wait(seen, [&] { woken.push_back(1); });
  auto b = sig.wait(seen, [&] { woken.push_back(2); });
  sig.wait(seen, [&] { woken.push_back(3); });
  EXPECT_TRUE(sig.cancel(b));
  sig.notify_all();
  // Waiters are kept in an unordered map, so the order in which they are woken is not fixed.
  std::sort(woken.begin(), woken.end());
  EXPECT_EQ(woken, (std::vector<int>{1, 3}));
  EXPECT_FALSE(sig.cancel(a));
  EXPECT_EQ(sig.waiter_count(), 0u);
  EXPECT_EQ(sig.epoch(), seen + 1);

  // A wait against an epoch already past runs at once and registers nothing.
  int late = 0;
  // seen is now one behind the epoch, which stands for a notification that arrived between reading
  // the epoch and waiting.
  EXPECT_EQ(sig.wait(seen, [&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(sig.waiter_count(), 0u);
}

TEST(ChangeNotifier, ExternalCommitNoticeAndSubscriptionFlag) {
  auto n = ChangeNotifier::create();
  EXPECT_FALSE(n->has_subscriptions());
  std::optional<KeySubscription> a = n->subscribe("a");
  // A second subscription to the same key shares its cell. The flag follows cells, so it must stay
  // true after the first drop and turn false only after the second.
  std::optional<KeySubscription> a2 = n->subscribe("a");
  EXPECT_TRUE(n->has_subscriptions());
  int woken = 0;
  n->external_commits().wait(n->external_commits().epoch(), [&] { ++woken; });
  n->notify_external_commit();
  // A wait is good for one notice, so this second one finds no waiter and woken stays at 1.
  n->notify_external_commit();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(a->has_changed()) << "a notice names no key";
  a.reset();
  EXPECT_TRUE(n->has_subscriptions());
  a2.reset();
  EXPECT_FALSE(n->has_subscriptions());
}

// Many threads notify while others subscribe, register and cancel: every
// registered callback runs at most once, and never after a successful
// cancel. Meant to be run under ThreadSanitizer as well.
TEST(ChangeNotifier, ConcurrentNotifyAndSubscribe) {
  auto n = ChangeNotifier::create();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> version{1};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t) {
    notifiers.emplace_back([&] {
      while (!stop.load()) {
        // Each call draws a distinct version, but threads can deliver them out of order, so some
        // notifications are refused as not greater.
        const uint64_t v = version.fetch_add(1);
        n->notify_key_changed("a", vs(v));
        n->notify_key_changed("b", vs(v));
      }
    });
  }
  std::atomic<int> violations{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KeySubscription s = n->subscribe(i % 2 ? "a" : "b");
        // Shared and captured by value, because a callback already taken by a notifier can still
        // be running after this round has ended.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        s.on_change([calls, cancelled, &violations] {
          if (calls->fetch_add(1) > 0 || cancelled->load()) violations.fetch_add(1);
        });
        // Cancels explicitly in up to 667 of the 2000 rounds. In the others, dropping s at the end
        // of the round cancels whatever has not run.
        if (i % 3 == 0 && s.cancel_on_change()) cancelled->store(true);
      }
    });
  }
  // Pollers are joined before the notifiers are stopped, so notifications keep coming for as long
  // as anyone subscribes.
  for (auto& p : pollers) p.join();
  stop = true;
  for (auto& t : notifiers) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Every subscription was dropped with its round, so the last receiver of each key must have
  // removed the cell.
  EXPECT_EQ(n->subscribed_key_count(), 0u);
}

}  // namespace
}  // namespace kv
