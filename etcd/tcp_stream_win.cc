// TCP under the HTTP client on Windows: a non-blocking Winsock socket,
// every wait a WSAWaitForMultipleEvents on the socket's event and on the
// cancel's event, bounded by the deadline.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "etcd/byte_stream.h"

namespace kv::etcd {

Cancel::Cancel() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Cancel::~Cancel() {
  if (event_ != nullptr) CloseHandle(event_);
}

void Cancel::raise() {
  if (event_ != nullptr) SetEvent(event_);
}

bool Cancel::raised() const { return wait_for(std::chrono::milliseconds(0)); }

bool Cancel::wait_for(std::chrono::milliseconds timeout) const {
  return event_ != nullptr && WaitForSingleObject(event_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

namespace {

std::string wsa_text(const char* what, int code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = std::string(what) + ": " + (text ? text : ("error " + std::to_string(code)).c_str());
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

// Winsock is started once for the process and never stopped: other
// threads may hold sockets until the process ends.
bool winsock_started(std::string& error) {
  static int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) error = wsa_text("WSAStartup", rc);
  return rc == 0;
}

// A socket with the event its readiness is signalled on.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
  }
};

// Every network event of a socket is recorded on its event from the start
// (which also makes the socket non-blocking), so none that happens between
// a call and the wait after it is missed.
constexpr long kSocketEvents = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;

// Waits until `socket` is ready for `events` (FD_READ, FD_WRITE or
// FD_CONNECT; a closed connection counts as ready); false with `error` set
// when the deadline passed or the cancel was raised first. Winsock records
// an edge, not a level, and an event is recorded again only after the call
// that consumes it (recv, send) would block, so the caller always tries
// its call first and waits only once it would block.
bool wait_ready(Socket& socket, long events, Deadline deadline, const Cancel* cancel, std::string& error) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "timed out";
      return false;
    }
    WSAEVENT waits[2] = {socket.event, cancel ? static_cast<WSAEVENT>(cancel->wait_event()) : WSA_INVALID_EVENT};
    const DWORD n = WSAWaitForMultipleEvents(cancel ? 2 : 1, waits, FALSE, static_cast<DWORD>(left), FALSE);
    if (n == WSA_WAIT_TIMEOUT) continue;
    if (n == WSA_WAIT_EVENT_0 + 1) {
      error = "cancelled";
      return false;
    }
    if (n != WSA_WAIT_EVENT_0) {
      error = wsa_text("wait", WSAGetLastError());
      return false;
    }
    WSANETWORKEVENTS happened;
    if (WSAEnumNetworkEvents(socket.s, socket.event, &happened) != 0) {
      error = wsa_text("WSAEnumNetworkEvents", WSAGetLastError());
      return false;
    }
    if ((happened.lNetworkEvents & FD_CONNECT) && happened.iErrorCode[FD_CONNECT_BIT] != 0) {
      error = wsa_text("connect", happened.iErrorCode[FD_CONNECT_BIT]);
      return false;
    }
    if (happened.lNetworkEvents & (events | FD_CLOSE)) return true;
  }
}

class TcpStream final : public ByteStream {
 public:
  TcpStream(std::unique_ptr<Socket> socket, const Cancel* cancel) : socket_(std::move(socket)), cancel_(cancel) {}

  Result<void, std::string> write_all(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1u << 30));
      const int n = ::send(socket_->s, bytes.data(), chunk, 0);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int code = WSAGetLastError();
      if (n == SOCKET_ERROR && code == WSAEWOULDBLOCK) {
        std::string error;
        if (!wait_ready(*socket_, FD_WRITE, deadline, cancel_, error)) return Err{"send: " + error};
        continue;
      }
      return Err{wsa_text("send", code)};
    }
    return {};
  }

  Result<size_t, std::string> read_some(char* buf, size_t max, Deadline deadline) override {
    for (;;) {
      const int n = ::recv(socket_->s, buf, static_cast<int>(std::min<size_t>(max, 1u << 30)), 0);
      if (n >= 0) return static_cast<size_t>(n);
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        std::string error;
        if (!wait_ready(*socket_, FD_READ, deadline, cancel_, error)) return Err{"receive: " + error};
        continue;
      }
      return Err{wsa_text("receive", code)};
    }
  }

 private:
  std::unique_ptr<Socket> socket_;
  const Cancel* cancel_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>, std::string> connect_tcp(const Endpoint& endpoint, Deadline deadline,
                                                            const Cancel* cancel) {
  std::string error = "no address";
  if (!winsock_started(error)) return Err{error};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Err{wsa_text("cannot resolve host", rc)};
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto socket = std::make_unique<Socket>();
    // Not inherited by child processes.
    socket->s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    socket->event = WSACreateEvent();
    if (socket->s == INVALID_SOCKET || socket->event == WSA_INVALID_EVENT) {
      error = wsa_text("socket", WSAGetLastError());
      continue;
    }
    if (WSAEventSelect(socket->s, socket->event, kSocketEvents) != 0) {
      error = wsa_text("WSAEventSelect", WSAGetLastError());
      continue;
    }
    int rc = ::connect(socket->s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (wait_ready(*socket, FD_CONNECT, deadline, cancel, error)) {
        rc = 0;
      } else {
        error = error.rfind("connect", 0) == 0 ? error : "connect: " + error;
      }
    } else if (rc != 0) {
      error = wsa_text("connect", WSAGetLastError());
    }
    if (rc == 0) {
      const BOOL one = TRUE;
      ::setsockopt(socket->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      ::freeaddrinfo(found);
      return std::unique_ptr<ByteStream>(new TcpStream(std::move(socket), cancel));
    }
  }
  ::freeaddrinfo(found);
  return Err{error};
}

}  // namespace kv::etcd
