/*
 * Pins the exact status names, cause layout and log quoting, so a change of even one space in
 * these texts fails here.
 */
#include "src/error_text.h"

#include <gtest/gtest.h>

#include "src/log.h"

namespace kv::js {
namespace {

TEST(ErrorText, StatusNamesIncludingTheUnusualSpellings) {
  EXPECT_EQ(status_name(0), "Ok");
  EXPECT_EQ(status_name(9), "GenericFailure");
  EXPECT_EQ(status_name(17), "BigintExpected");
  EXPECT_EQ(status_name(20), "DetachableArraybufferExpected");
  EXPECT_EQ(status_name(22), "NoExternalBuffersAllowed");
  // 22 is the last table entry, so 23 checks the upper bound and -1 the wrap to a large index.
  EXPECT_EQ(status_name(23), "Unknown");
  EXPECT_EQ(status_name(-1), "Unknown");
}

TEST(ErrorText, CausesAreRenderedAfterCausedBy) {
  EXPECT_EQ(render_error_text("plain", {}), "plain");
  EXPECT_EQ(render_error_text("outer", {"inner\nsecond line"}),
            "outer\n\nCaused by:\n    inner\n    second line");
  EXPECT_EQ(render_error_text("outer", {"a", "b\nmore"}),
            "outer\n\nCaused by:\n    0: a\n    1: b\n       more");
}

TEST(LogText, OptionalsAndQuotedStrings) {
  EXPECT_EQ(render_optional(std::nullopt), "None");
  EXPECT_EQ(render_optional("true"), "Some(\n    true,\n)");
  EXPECT_EQ(quoted("/tmp/a \"b\"\\\n\t\x01"), "\"/tmp/a \\\"b\\\"\\\\\\n\\t\\u{1}\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

}  // namespace
}  // namespace kv::js
