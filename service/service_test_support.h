// Test helpers for the service tests: a one-worker service on a file, a
// way to hold its primary busy so that requests queue up in its inbox, and
// a log of what its threads did.
//
// Thread-safety: none needed; tests only.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/kv_database.h"
#include "sqlite/backend.h"

namespace kv::testing {

inline KvDatabase open_service(const std::string& path) {
  auto db = KvDatabase::create(path, open_flags(false), ChangeNotifier::create(), {1});
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return std::move(db).value();
}

// Holds the primary busy in a read until released, so that the requests
// sent meanwhile queue up in its inbox.
struct Blocker {
  std::promise<void> release;
  std::promise<void> served;
  void start(const KvDatabase& db) {
    db.snapshot_read(Prepare<std::vector<ReadRange>>([this]() -> std::optional<std::vector<ReadRange>> {
                       release.get_future().wait();
                       return std::vector<ReadRange>{};
                     }),
                     [this](auto) { served.set_value(); });
  }
};

// What the service's threads did, in the order they did it.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

}  // namespace kv::testing
