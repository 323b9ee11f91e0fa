/*
 * Holds a single test that succeeds whenever the file builds.
 */
#include <gtest/gtest.h>

TEST(Placeholder_errors, Builds) { SUCCEED(); }
