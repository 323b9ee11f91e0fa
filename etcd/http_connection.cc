/*
 * Sends POST requests over a reusable byte stream and parses the answers out of one receive
 * buffer. send() opens the stream if there is none and writes the request; read_head() then takes
 * the head off the buffer, and the body follows by length or by chunks. fill() and fill_until()
 * may read past what was asked, and the surplus stays in buffer_ for the next step, so each step
 * must erase exactly what it used. post() collects the whole body, while post_stream() stops after
 * the head and leaves the chunks to next_piece(). A failure once the request has left drops the
 * stream.
 */
#include "etcd/http_connection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace kv::etcd {

namespace {

// Limits how much fill_until() gathers while its delimiter is missing. The check comes before a
// read, so the buffer can pass it by one read.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kReadSize = 64 * 1024;

// The sizes are compared first so that std::equal cannot run past b; the casts are needed because
// std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

HttpConnection::HttpConnection(Endpoint endpoint, StreamOpener open, const Cancel* cancel)
    : endpoint_(std::move(endpoint)), open_(std::move(open)), cancel_(cancel) {}

// Unread bytes go with the stream: left behind, they would be parsed as the start of the next
// connection's answer.
void HttpConnection::reset() {
  stream_.reset();
  buffer_.clear();
  streaming_ = false;
}

Result<void, HttpError> HttpConnection::send(std::string_view path, std::string_view body,
                                             Deadline deadline, std::string_view token) {
  // A stream not read to its end still has chunks on the way, which would be taken for this
  // request's answer.
  if (streaming_) reset();
  if (!stream_) {
    auto opened = open_(endpoint_, deadline, cancel_);
    if (!opened.ok()) return Err{HttpError{HttpError::Kind::NotSent, std::move(opened).error()}};
    stream_ = std::move(opened).value();
  }
  std::string request;
  request.reserve(160 + path.size() + token.size() + body.size());
  request.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(endpoint_.text());
  if (!token.empty()) request.append("\r\nAuthorization: ").append(token);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  if (auto sent = stream_->write_all(request, deadline); !sent.ok()) {
    reset();
    // A kept-alive connection the server closed meanwhile fails here too;
    // either way, not all of the request left.
    return Err{HttpError{HttpError::Kind::NotSent, std::move(sent).error()}};
  }
  return {};
}

// Bytes already buffered count: with 5 in the buffer and n of 7, it reads until at least 2 more
// arrive. A read of 0 bytes means the peer closed too early.
Result<void, std::string> HttpConnection::fill(size_t n, Deadline deadline) {
  char chunk[kReadSize];
  while (buffer_.size() < n) {
    TRY(size_t got, stream_->read_some(chunk, sizeof chunk, deadline));
    if (got == 0) return Err{std::string("connection closed by the server")};
    buffer_.append(chunk, got);
  }
  return {};
}

Result<size_t, std::string> HttpConnection::fill_until(std::string_view delimiter, Deadline deadline) {
  size_t from = 0;
  char chunk[kReadSize];
  for (;;) {
    if (const size_t at = buffer_.find(delimiter, from); at != std::string::npos) return at;
    if (buffer_.size() > kMaxHead) return Err{std::string("answer line too long")};
    // Searches on from where a delimiter split between two reads could begin: with 100 bytes
    // buffered and a 4-byte delimiter, from is 97, so the last 3 bytes are looked at again.
    from = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    TRY(size_t got, stream_->read_some(chunk, sizeof chunk, deadline));
    if (got == 0) return Err{std::string("connection closed by the server")};
    buffer_.append(chunk, got);
  }
}

Result<HttpConnection::Head, std::string> HttpConnection::read_head(Deadline deadline) {
  TRY(size_t end, fill_until("\r\n\r\n", deadline));
  std::string_view head(buffer_.data(), end);
  Head out;
  const size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") {
    return Err{"malformed status line"};
  }
  // Skips the 9 characters of "HTTP/1.1 "; the length check above guarantees that the 3 digits are
  // there.
  const std::string_view code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, out.status).ec != std::errc()) {
    return Err{"malformed status line"};
  }
  // HTTP/1.0 closes by default and 1.1 stays open; a Connection header further down overrides
  // either.
  out.close = status_line.substr(0, 8) == "HTTP/1.0";
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header line has no line end here, because head stops before the blank line's
    // delimiter.
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc()) {
        return Err{"malformed Content-Length"};
      }
      out.content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      out.chunked = value.find("chunked") != std::string_view::npos;
    } else if (iequals(name, "connection")) {
      out.close = iequals(value, "close");
    }
  }
  buffer_.erase(0, end + 4);
  return out;
}

// Takes one whole chunk off the buffer. For "4;ext=1" the extension is cut at the semicolon and
// size is 4; then 6 bytes are awaited, 4 returned and 6 erased, the extra 2 being the line end
// after the data. A size of 0 gives no value.
Result<std::optional<std::string>, std::string> HttpConnection::read_chunk(Deadline deadline) {
  TRY(size_t line_end, fill_until("\r\n", deadline));
  size_t size = 0;
  const std::string_view line(buffer_.data(), line_end);
  const size_t hex_end = std::min(line.find(';'), line.size());
  if (hex_end == 0 ||
      std::from_chars(line.data(), line.data() + hex_end, size, 16).ec != std::errc()) {
    return Err{std::string("malformed chunk size")};
  }
  buffer_.erase(0, line_end + 2);
  if (size == 0) {
    // Trailers, if any, end with an empty line.
    for (;;) {
      TRY(size_t end, fill_until("\r\n", deadline));
      buffer_.erase(0, end + 2);
      if (end == 0) return std::optional<std::string>();
    }
  }
  TRY_VOID(fill(size + 2, deadline));
  std::string piece = buffer_.substr(0, size);
  buffer_.erase(0, size + 2);
  return std::optional<std::string>(std::move(piece));
}

Result<HttpResponse, HttpError> HttpConnection::post(std::string_view path, std::string_view body,
                                                     Deadline deadline, std::string_view token) {
  TRY_VOID(send(path, body, deadline, token));
  // After a failure the place in the answer is unknown, so the connection cannot carry another
  // request and is dropped with the error.
  auto lost = [&](std::string message) {
    reset();
    return HttpError{HttpError::Kind::AnswerLost, std::move(message)};
  };
  auto head = read_head(deadline);
  if (!head.ok()) return Err{lost(std::move(head).error())};
  HttpResponse out{head->status, {}};
  if (head->chunked) {
    for (;;) {
      auto piece = read_chunk(deadline);
      if (!piece.ok()) return Err{lost(std::move(piece).error())};
      if (!piece.value()) break;
      out.body += *piece.value();
    }
  } else if (head->content_length) {
    if (auto filled = fill(*head->content_length, deadline); !filled.ok()) {
      return Err{lost(std::move(filled).error())};
    }
    out.body = buffer_.substr(0, *head->content_length);
    buffer_.erase(0, *head->content_length);
  } else {
    // Such a body would end only when the server closes, which cannot be told from a broken
    // connection.
    return Err{lost("answer without a length")};
  }
  if (head->close) reset();
  return out;
}

Result<int, HttpError> HttpConnection::post_stream(std::string_view path, std::string_view body,
                                                   Deadline deadline, std::string_view token) {
  TRY_VOID(send(path, body, deadline, token));
  auto head = read_head(deadline);
  if (!head.ok()) {
    reset();
    return Err{HttpError{HttpError::Kind::AnswerLost, std::move(head).error()}};
  }
  if (!head->chunked) {
    reset();
    return Err{HttpError{HttpError::Kind::AnswerLost, "answer is not a stream (HTTP " +
                                                          std::to_string(head->status) + ")"}};
  }
  // Set until next_piece() sees the last chunk; the close wish is kept because the head is gone by
  // then.
  streaming_ = true;
  stream_close_ = head->close;
  return head->status;
}

// Call only after post_stream() succeeded, and no more once it has answered none or an error,
// since the stream may then be gone.
Result<std::optional<std::string>, HttpError> HttpConnection::next_piece(Deadline deadline) {
  auto piece = read_chunk(deadline);
  if (!piece.ok()) {
    reset();
    return Err{HttpError{HttpError::Kind::AnswerLost, std::move(piece).error()}};
  }
  if (!piece.value()) {
    streaming_ = false;
    if (stream_close_) reset();
  }
  return std::move(piece).value();
}

}  // namespace kv::etcd
