#include <gtest/gtest.h>

TEST(Placeholder_backend, Builds) { SUCCEED(); }
