/*
 * Holds one test that succeeds unconditionally and exercises no project code.
 */
#include <gtest/gtest.h>

TEST(Placeholder_v8_serialization, Builds) { SUCCEED(); }
