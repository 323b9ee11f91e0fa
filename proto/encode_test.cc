#include <gtest/gtest.h>

TEST(Placeholder_encode, Builds) { SUCCEED(); }
