/*
 * Runs a libuv idle handle while results are due soon, so the loop polls without blocking. Call
 * starts and ends go to the pacing, and a window it returns extends the deadline and starts the
 * handle if it is stopped. Each idle turn then runs the poller and checks whether to stop. Without
 * libuv's header, stubs take over and install returns null.
 */
#include "src/loop_spin.h"

#include <algorithm>
#include <memory>

#include "service/spin_wait.h"

#if __has_include(<uv.h>)
#include <uv.h>
#define KV_HAVE_UV 1
#else
#define KV_HAVE_UV 0
#endif

namespace kv::js {

#if KV_HAVE_UV

struct LoopSpin::Handle {
  uv_idle_t idle{};
  LoopSpin* spin = nullptr;
  // Keeps the spinner (and so this handle) alive until libuv has closed it.
  std::shared_ptr<LoopSpin> keep;
  napi_async_cleanup_hook_handle hook = nullptr;
  bool open = false;

  static void on_idle(uv_idle_t* idle) {
    LoopSpin& s = *static_cast<Handle*>(idle->data)->spin;
    if (s.poller_) s.poller_->on_poll();
    // may_stop() comes last because a yes makes the settlement channel leave polling mode, so the
    // handle must stop in the same turn.
    if ((!s.pacing_.quick_in_flight() || LoopSpin::Clock::now() >= s.until_) &&
        (!s.poller_ || s.poller_->may_stop())) {
      uv_idle_stop(idle);
      s.active_ = false;
    }
  }

  static void on_closed(uv_handle_t* h) {
    auto* self = static_cast<Handle*>(h->data);
    // Null when install closed the handle itself; otherwise removing the hook lets the
    // environment's teardown go on.
    if (self->hook) napi_remove_async_cleanup_hook(self->hook);
    std::shared_ptr<LoopSpin> last = std::move(self->keep);  // may free `self`
  }

  static void on_cleanup(napi_async_cleanup_hook_handle hook, void* data) {
    auto* self = static_cast<Handle*>(data);
    self->hook = hook;
    self->close();
  }

  void close() {
    open = false;
    // The poller hears of the stop only if it was started; the settlement channel then wakes the
    // loop for results still queued.
    if (spin->active_ && spin->poller_) spin->poller_->on_stop();
    spin->active_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&idle), &Handle::on_closed);
  }
};

LoopSpin::LoopSpin() : handle_(std::make_unique<Handle>()) { handle_->spin = this; }
LoopSpin::~LoopSpin() = default;

std::shared_ptr<LoopSpin> LoopSpin::install(napi_env env) {
  if (!spinning_pays()) return nullptr;  // polling would hold off the threads it waits for
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return nullptr;
  std::shared_ptr<LoopSpin> spin(new LoopSpin());
  Handle& h = *spin->handle_;
  if (uv_idle_init(loop, &h.idle) != 0) return nullptr;
  h.idle.data = &h;
  h.open = true;
  h.keep = spin;
  // Never keeps the process alive by itself; an active idle handle still
  // makes the loop poll without blocking.
  uv_unref(reinterpret_cast<uv_handle_t*>(&h.idle));
  if (napi_add_async_cleanup_hook(env, &Handle::on_cleanup, &h, nullptr) != napi_ok) {
    h.close();  // it could not be closed in time later
    return nullptr;
  }
  return spin;
}

void LoopSpin::extend(PollPacing::Duration window) {
  // The deadline never moves back: with 150 µs set, a 20 µs window at 110 µs leaves it at 150.
  until_ = std::max(until_, Clock::now() + window);
  // A closed handle must not be started again, so late calls only move the deadline.
  if (!active_ && handle_->open) {
    if (poller_) poller_->on_start();
    uv_idle_start(&handle_->idle, &Handle::on_idle);
    active_ = true;
  }
}

#else

// Complete type needed by the unique_ptr's destructor; handle_ stays null here.
struct LoopSpin::Handle {};
LoopSpin::LoopSpin() = default;
LoopSpin::~LoopSpin() = default;
std::shared_ptr<LoopSpin> LoopSpin::install(napi_env) { return nullptr; }
void LoopSpin::extend(PollPacing::Duration) {}

#endif

void LoopSpin::call_started(CallKind kind) {
  if (auto window = pacing_.started(kind)) extend(*window);
}

void LoopSpin::call_finished(CallKind kind, std::chrono::nanoseconds took) {
  if (auto window = pacing_.finished(kind, took)) extend(*window);
}

}  // namespace kv::js
