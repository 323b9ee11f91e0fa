// Reply<T>: the sending side of a one-shot reply channel.
//
// The receiver is a continuation called exactly once: with the value when
// the reply is sent, or with std::nullopt when the sender is destroyed
// unsent (the request was dropped: its worker stopped or its channel was
// closed). Waiting for a reply therefore occupies no thread.
//
// The continuation runs on the thread that sends or drops the reply
// (usually the worker thread); it must be short and must not block.
#pragma once

#include <optional>
#include <utility>

#include "service/unique_function.h"

namespace kv {

template <class T>
class Reply {
 public:
  using Receiver = UniqueFunction<void(std::optional<T>)>;

  Reply() = default;
  explicit Reply(Receiver receiver) : receiver_(std::move(receiver)) {}
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      receiver_ = std::move(other.receiver_);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  // REQUIRES: not sent yet.
  void send(T value) {
    Receiver r = std::move(receiver_);
    if (r) r(std::optional<T>(std::move(value)));
  }

 private:
  void drop() {
    Receiver r = std::move(receiver_);
    if (r) r(std::nullopt);
  }

  Receiver receiver_;
};

}  // namespace kv
