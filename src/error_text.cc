/*
 * Maps a status number to its name by table lookup, and joins an error's text and its causes into
 * one multi-line string.
 */
#include "src/error_text.h"

#include <cstdio>
#include <iterator>

namespace kv::js {

std::string_view status_name(int status) {
  // The position is the status number, so an entry inserted or moved renames the statuses after
  // it; 9 must stay "GenericFailure".
  static constexpr std::string_view kNames[] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  // A negative status wraps to a huge size_t, so the one bound check below rejects it too.
  const auto index = static_cast<size_t>(status);
  if (index < std::size(kNames)) return kNames[index];
  return "Unknown";
}

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string render_error_text(std::string_view text, const std::vector<std::string>& causes) {
  std::string out(text);
  if (causes.empty()) return out;
  out.append("\n\nCaused by:");
  if (causes.size() == 1) {
    out.append("\n    ");
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    char prefix[32];
    // Five columns of index plus ": " make seven, which is why further lines of the cause get
    // seven spaces.
    std::snprintf(prefix, sizeof prefix, "\n%5zu: ", i);
    out.append(prefix);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace kv::js
