// Test helpers for the service tests: a one-worker service on a file, and a
// way to hold its primary busy so that requests queue up in its inbox.
//
// Thread-safety: none needed; tests only.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "service/kv_database.h"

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

}  // namespace kv::testing
