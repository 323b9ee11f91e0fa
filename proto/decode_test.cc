#include <gtest/gtest.h>

TEST(Placeholder_decode, Builds) { SUCCEED(); }
