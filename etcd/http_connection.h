// HttpConnection: HTTP/1.1 POST requests with JSON bodies to one endpoint,
// over one kept-alive connection (opened on first use, opened again after
// a failure). Answers framed by Content-Length or chunked; a chunked answer
// can also be read piece by piece as it arrives (a watch stream).
//
// Used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "etcd/byte_stream.h"
#include "proto/result.h"

namespace kv::etcd {

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct HttpError {
  enum class Kind {
    NotSent,     // the request did not fully leave: the server cannot have acted on it
    AnswerLost,  // the request left, its whole answer did not arrive
  };
  Kind kind;
  std::string message;
};

// Opens the byte stream to an endpoint; TCP by default.
using StreamOpener = std::function<Result<std::unique_ptr<ByteStream>, std::string>(
    const Endpoint&, Deadline, const Cancel*)>;

class HttpConnection {
 public:
  HttpConnection(Endpoint endpoint, StreamOpener open, const Cancel* cancel = nullptr);

  const Endpoint& endpoint() const { return endpoint_; }

  // `token`, when not empty, goes as the Authorization header.
  Result<HttpResponse, HttpError> post(std::string_view path, std::string_view body, Deadline deadline,
                                       std::string_view token = {});

  // Sends a POST whose answer is read with next_piece(); answers the
  // status. The connection serves nothing else until the stream ends.
  Result<int, HttpError> post_stream(std::string_view path, std::string_view body, Deadline deadline,
                                     std::string_view token = {});
  // The next piece of the streamed body as it arrives; none at its end.
  Result<std::optional<std::string>, HttpError> next_piece(Deadline deadline);

  // Drops the connection (the next request opens a new one).
  void reset();

 private:
  struct Head {
    int status = 0;
    std::optional<size_t> content_length;
    bool chunked = false;
    bool close = false;
  };
  Result<void, HttpError> send(std::string_view path, std::string_view body, Deadline deadline,
                               std::string_view token);
  Result<Head, std::string> read_head(Deadline deadline);
  Result<std::optional<std::string>, std::string> read_chunk(Deadline deadline);
  // Reads until the buffer holds at least `n` bytes.
  Result<void, std::string> fill(size_t n, Deadline deadline);
  // Reads until the buffer holds `delimiter`; answers its position.
  Result<size_t, std::string> fill_until(std::string_view delimiter, Deadline deadline);

  Endpoint endpoint_;
  StreamOpener open_;
  const Cancel* cancel_;
  std::unique_ptr<ByteStream> stream_;
  std::string buffer_;  // received, not yet consumed
  bool streaming_ = false;
  bool stream_close_ = false;
};

}  // namespace kv::etcd
