// WatchStream: the change stream of one watch, which follows a list of keys
// and reports their entries once at the start and again after every change
// committed to one of them.
//
// Each poll (next) yields one item: a report (one WatchKeyState per key, in
// request order, duplicates included, every key Changed), an error (the
// storage error that failed a read), or the end. Reports come from reads
// of the exact-key ranges (key, key + 00, limit 1) sent to the primary
// worker's request channel; a stream never uses the data a notification
// carries.
//
// Waking: the stream subscribes every key with the ChangeNotifier before
// its first read. After a report it waits until a key's cell rises above
// the versionstamp of its last read, until the notifier passes on a commit
// by another connection (then it reports only if some entry differs from
// its last report), or until its database closes (then it ends). A waiting
// stream holds no thread and no connection: it is a set of callbacks.
//
// Ownership: the handle owns the stream between polls; dropping it ends the
// watch and its subscriptions. While a poll is pending the stream owns
// itself (through its registered callbacks and its pending read) and hands
// the handle back with the item.
//
// Thread-safety: one poll at a time. `done` runs on whichever thread
// produced the item: a worker thread (a read's reply), a notifying thread,
// the thread that closes the database, or the polling thread itself.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "proto/interface.h"
#include "engine/change_notifier.h"
#include "service/unique_function.h"
#include "service/worker_inbox.h"

namespace kv {

// An error on its way to a JavaScript caller: a class name and a message.
struct JsErrorBox {
  std::string class_name;
  std::string message;
};

struct WatchEnd {};

using WatchReport = std::vector<WatchKeyState>;
using WatchItem = std::variant<WatchReport, JsErrorBox, WatchEnd>;

class WatchStream {
 public:
  using Done = UniqueFunction<void(WatchStream, WatchItem)>;

  // An empty handle (no stream).
  WatchStream() = default;
  // A stream of `keys` whose reads go to `primary`; `closed` is raised
  // (once) when the database closes. Does no work: nothing is subscribed
  // or read until the first poll.
  WatchStream(std::vector<std::string> keys, std::shared_ptr<ChangeNotifier> notifier,
              std::shared_ptr<WorkerInbox> primary, std::shared_ptr<BroadcastSignal> closed);

  WatchStream(WatchStream&&) noexcept = default;
  WatchStream& operator=(WatchStream&&) noexcept = default;
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;
  ~WatchStream();

  explicit operator bool() const { return state_ != nullptr; }

  // Asks for the next item; `done` receives it together with this stream's
  // handle. An empty handle, or a stream that has ended or failed, yields
  // the end at once. REQUIRES: no poll of this stream pending.
  void next(Done done) &&;

  struct State;

 private:
  explicit WatchStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kv
