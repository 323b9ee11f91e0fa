// LoopSpin: keeps the JavaScript thread's event loop polling, instead of
// sleeping, while results of calls in flight are due soon.
//
// Waking a sleeping thread costs tens of microseconds, and on machines
// whose idle processors halt often milliseconds; a caller that awaits each
// call before the next pays that once per call. While a call is in flight
// and recent calls finished quickly, an idle handle makes libuv poll with a
// zero timeout, so a completion is picked up at the loop's next turn. The
// window follows what recent calls of the same kind took (poll_pacing.h: a
// moving average of the time from the start of a call's work on the
// database thread, or of the call where that is not known, to its
// completion there): slow calls, such as flush-bound writes, are waited for
// by sleeping, and the polling stops as soon as no call of a quick kind is
// in flight or the window has passed without a completion. An idle process
// therefore spends no CPU here.
//
// While it polls, the loop also asks its Poller at each turn for results
// that are ready: the settlement channel then takes them straight from its
// queue, and the database threads need not wake the JavaScript thread
// through the event loop's wake-up descriptor (a system call on each side
// per call).
//
// One per JavaScript environment, used on its JavaScript thread only. The
// handle is closed by an asynchronous clean-up hook when the environment
// goes away; without libuv's header at build time, nothing is polled.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "src/poll_pacing.h"

namespace kv::js {

class LoopSpin {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the environment's spinner. The handle stays open until the
  // environment's clean-up closes it; the object lives until then and as
  // long as the returned pointer. Null if the loop or the handle cannot be
  // had (calls then just sleep).
  static std::shared_ptr<LoopSpin> install(napi_env env);
  ~LoopSpin();

  // What the loop does at each polling turn. REQUIRES: JavaScript thread.
  class Poller {
   public:
    // Polling starts; until may_stop() says yes, the poller is asked at
    // every turn of the loop.
    virtual void on_start() = 0;
    virtual void on_poll() = 0;
    // Whether polling may stop now (no while work waits for a turn); yes
    // ends it.
    virtual bool may_stop() = 0;
    // Polling ends regardless (the loop is going away).
    virtual void on_stop() = 0;

   protected:
    ~Poller() = default;
  };
  // The poller must outlive the spinner or be reset to null first.
  void set_poller(Poller* poller) { poller_ = poller; }

  // A promise-returning call of `kind` started.
  void call_started(CallKind kind);
  // A call of `kind` ended: `took` from the start of its work to its
  // completion.
  void call_finished(CallKind kind, std::chrono::nanoseconds took);

  struct Handle;  // the libuv handle and its clean-up hook

 private:
  LoopSpin();
  // Polls for at least `window` from now.
  void extend(PollPacing::Duration window);
  friend struct Handle;

  std::unique_ptr<Handle> handle_;
  Poller* poller_ = nullptr;
  PollPacing pacing_;
  Clock::time_point until_{};
  bool active_ = false;
};

}  // namespace kv::js
