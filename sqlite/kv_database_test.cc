/*
 * Its only test checks nothing beyond a successful build.
 */
#include <gtest/gtest.h>

TEST(Placeholder_kv_database, Builds) { SUCCEED(); }
