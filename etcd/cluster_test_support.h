// Test helper: a three-member etcd cluster on loopback ports, started by
// scripts/etcd_cluster.js for the length of a test suite and owned by the
// test process (the script's watchdog ends it if the process dies).
//
// Thread-safety: none needed; tests only.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kv::testing {

// What `command` prints on standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TestCluster {
 public:
  // Starts the cluster with its data under `dir`; endpoints() is empty if
  // it did not start (the failure is reported to the running test).
  explicit TestCluster(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string out = run_command("node " + script() + " start --dir " + dir_ + " --owner " +
                                        std::to_string(::getpid()));
    const auto started = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(started.is_discarded()) << "cluster did not start: " << out;
    if (started.is_discarded()) return;
    for (const auto& e : started["endpoints"]) {
      if (!endpoints_.empty()) endpoints_ += ',';
      endpoints_ += e.get<std::string>();
    }
  }
  ~TestCluster() { run_command("node " + script() + " stop --dir " + dir_); }
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // The client endpoints, comma-separated, as an etcd:// path takes them.
  const std::string& endpoints() const { return endpoints_; }

 private:
  static std::string script() {
    const char* source = std::getenv("KV_SOURCE_DIR");
    return std::string(source ? source : ".") + "/scripts/etcd_cluster.js";
  }

  std::string dir_;
  std::string endpoints_;
};

}  // namespace kv::testing
