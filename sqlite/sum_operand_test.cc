/*
 * Holds one test that succeeds unconditionally and exercises no project code.
 */
#include <gtest/gtest.h>

TEST(Placeholder_sum_operand, Builds) { SUCCEED(); }
