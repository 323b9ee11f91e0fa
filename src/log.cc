/*
 * Writes log lines to standard output one at a time across threads, and turns strings and optional
 * values into printable text.
 */
#include "src/log.h"

#include <cstdio>
#include <mutex>

#include "engine/host.h"

namespace kv::js {

namespace {
std::mutex& stdout_mutex() {
  static auto* mu = new std::mutex;  // outlives static destruction
  return *mu;
}
}  // namespace

// The lock is held for the whole write, and no newline is added, so the caller's text must end
// with one.
void write_log_line(std::string_view line) {
  std::lock_guard lock(stdout_mutex());
  // When standard output is gone there is nothing sensible to do with a
  // log line.
  (void)host::write_standard_output(line);
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out.append(buf);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Only the first line of the value is indented, and its text is inserted unescaped.
std::string render_optional(const std::optional<std::string>& rendered) {
  if (!rendered) return "None";
  return "Some(\n    " + *rendered + ",\n)";
}

}  // namespace kv::js
