// The process-wide registries of the binding and their id counters.
//
// Each registry is a hash map behind its own lock, created on first use and
// never destroyed (they live for the process, not for a JavaScript
// environment, and must outlive static destruction). A lock is held for one
// lookup, insert or removal only; entries replaced or removed are released
// after the lock is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/change_notifier.h"
#include "service/kv_database.h"
#include "service/queue_message.h"
#include "service/watch_stream.h"

namespace kv::js {

template <class Key, class Value>
class Registry {
 public:
  // Inserts under `key`, replacing (and releasing) an older entry.
  void insert(const Key& key, Value value) {
    std::optional<Value> replaced;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = map_.try_emplace(key, std::move(value));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }
  // A copy of the entry (for cheap shared handles).
  std::optional<Value> get(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Value> remove(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  // The entry under `key`, created by `make` if absent.
  template <class Make>
  Value get_or_insert(const Key& key, Make&& make) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, Value> map_;  // guarded by mu_
};

// An id counter: hands out its value and adds one, wrapping after
// 4294967295.
class IdCounter {
 public:
  uint32_t next() { return value_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{0};
};

using DatabaseRegistry = Registry<uint32_t, KvDatabase>;
// Dequeued messages between dequeueNextMessage and finishMessage.
using MessageRegistry = Registry<uint32_t, std::shared_ptr<QueueMessageHandle>>;
// A watch's stream, between polls (a waiting poll holds it).
using WatchRegistry = Registry<uint32_t, WatchStream>;

DatabaseRegistry& database_registry();
MessageRegistry& message_registry();
WatchRegistry& watch_registry();
IdCounter& database_ids();
IdCounter& message_ids();
IdCounter& watch_ids();

}  // namespace kv::js
