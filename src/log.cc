#include "src/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kv::js {

namespace {
std::mutex& stdout_mutex() {
  static auto* mu = new std::mutex;  // outlives static destruction
  return *mu;
}
}  // namespace

void write_log_line(std::string_view line) {
  std::lock_guard lock(stdout_mutex());
  // Written straight to the descriptor: Node owns (and may have made
  // non-blocking) file descriptor 1, so wait for room instead of failing.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
    } else {
      return;  // standard output is gone: nothing sensible to do with a log line
    }
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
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

std::string render_optional(const std::optional<std::string>& rendered) {
  if (!rendered) return "None";
  return "Some(\n    " + *rendered + ",\n)";
}

}  // namespace kv::js
