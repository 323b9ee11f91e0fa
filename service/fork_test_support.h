// For tests that fork: which sanitizer the binary was built with (some
// cannot run in a child of a threaded process), and the check that a
// child ended by exiting with status 0.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(KV_HAS_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define KV_HAS_ADDRESS_SANITIZER 1
#endif
#ifndef KV_HAS_ADDRESS_SANITIZER
#define KV_HAS_ADDRESS_SANITIZER 0
#endif

namespace kv {

// Waits for `child` and expects it to have exited with status 0.
inline void expect_child_exits_cleanly(pid_t child) {
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace kv
