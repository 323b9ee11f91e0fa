// ByteStream: the connection under the HTTP client: plain TCP
// (etcd/tcp_stream.cc), or TLS over TCP (etcd/tls_stream.h).
//
// Every operation has a deadline and may be cut short by a Cancel raised
// from another thread (used to stop a thread blocked on a stream).
// A stream is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proto/result.h"

namespace kv::etcd {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct Endpoint {
  std::string host;  // a name or a numeric address
  uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// A one-way flag that wakes every wait on streams given it. Raised once,
// it stays raised. Its waits are the system's own (etcd/tcp_stream.cc,
// etcd/tcp_stream_win.cc), so that a stream waits on its socket and on
// the flag at once.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void raise();
  bool raised() const;
  // Waits until raised or `timeout` passed; whether it is raised.
  bool wait_for(std::chrono::milliseconds timeout) const;
#if defined(_WIN32)
  void* wait_event() const { return event_; }  // signalled once raised

 private:
  void* event_ = nullptr;  // a manual-reset event
#else
  int wait_fd() const { return fds_[0]; }  // readable once raised

 private:
  int fds_[2] = {-1, -1};  // a pipe
#endif
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // All of `bytes`, or an error.
  virtual Result<void, std::string> write_all(std::string_view bytes, Deadline deadline) = 0;
  // At least one byte (at most `max`) into `buf`; 0 when the peer closed
  // the connection.
  virtual Result<size_t, std::string> read_some(char* buf, size_t max, Deadline deadline) = 0;
};

// A TCP connection to `endpoint` (the first of its addresses that accepts
// before the deadline), with Nagle's delay off.
Result<std::unique_ptr<ByteStream>, std::string> connect_tcp(const Endpoint& endpoint, Deadline deadline,
                                                            const Cancel* cancel);

}  // namespace kv::etcd
