// TCP under the HTTP client: a non-blocking socket, every wait a poll() on
// the socket and on the cancel pipe, bounded by the deadline.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "etcd/byte_stream.h"

namespace kv::etcd {

Cancel::Cancel() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Cancel::~Cancel() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Cancel::raise() {
  const char b = 1;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &b, 1);
}

bool Cancel::raised() const { return wait_for(std::chrono::milliseconds(0)); }

bool Cancel::wait_for(std::chrono::milliseconds timeout) const {
  pollfd p{fds_[0], POLLIN, 0};
  return fds_[0] >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until `fd` is ready for `events`; false with `error` set when the
// deadline passed or the cancel was raised first.
bool wait_ready(int fd, short events, Deadline deadline, const Cancel* cancel, std::string& error) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "timed out";
      return false;
    }
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->wait_fd() : -1, POLLIN, 0}};
    const int n = ::poll(p, cancel ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text("poll");
      return false;
    }
    if (cancel && (p[1].revents & POLLIN)) {
      error = "cancelled";
      return false;
    }
    if (n > 0) return true;
  }
}

class TcpStream final : public ByteStream {
 public:
  TcpStream(int fd, const Cancel* cancel) : fd_(fd), cancel_(cancel) {}
  ~TcpStream() override { ::close(fd_); }

  Result<void, std::string> write_all(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::string error;
        if (!wait_ready(fd_, POLLOUT, deadline, cancel_, error)) return Err{"send: " + error};
        continue;
      }
      return Err{errno_text("send")};
    }
    return {};
  }

  Result<size_t, std::string> read_some(char* buf, size_t max, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::string error;
        if (!wait_ready(fd_, POLLIN, deadline, cancel_, error)) return Err{"receive: " + error};
        continue;
      }
      return Err{errno_text("receive")};
    }
  }

 private:
  int fd_;
  const Cancel* cancel_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>, std::string> connect_tcp(const Endpoint& endpoint, Deadline deadline,
                                                            const Cancel* cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Err{std::string("cannot resolve host: ") + ::gai_strerror(rc)};
  }
  std::string error = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno_text("socket");
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (wait_ready(fd, POLLOUT, deadline, cancel, error)) {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        errno = so_error;
        rc = so_error == 0 ? 0 : -1;
        if (rc != 0) error = errno_text("connect");
      } else {
        error = "connect: " + error;
      }
    } else if (rc != 0) {
      error = errno_text("connect");
    }
    if (rc == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      return std::unique_ptr<ByteStream>(new TcpStream(fd, cancel));
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return Err{error};
}

}  // namespace kv::etcd
