/*
 * One test that always passes, showing that the file builds.
 */
#include <gtest/gtest.h>

TEST(Placeholder_change_notifier, Builds) { SUCCEED(); }
