#include <gtest/gtest.h>

TEST(Placeholder_convert, Builds) { SUCCEED(); }
