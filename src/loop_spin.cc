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

namespace {
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
constexpr int64_t kMaxWindowNs = duration_cast<nanoseconds>(LoopSpin::kMaxWindow).count();
constexpr int64_t kMinWindowNs = duration_cast<nanoseconds>(LoopSpin::kMinWindow).count();
constexpr int64_t kPollBelowNs = duration_cast<nanoseconds>(LoopSpin::kPollBelow).count();
}  // namespace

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
    if ((s.in_flight_ == 0 || LoopSpin::Clock::now() >= s.until_) && (!s.poller_ || s.poller_->may_stop())) {
      uv_idle_stop(idle);
      s.active_ = false;
    }
  }

  static void on_closed(uv_handle_t* h) {
    auto* self = static_cast<Handle*>(h->data);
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

void LoopSpin::extend(Clock::time_point now) {
  const int64_t window = std::clamp<int64_t>(2 * average_ns_ + kMinWindowNs, kMinWindowNs, kMaxWindowNs);
  until_ = std::max(until_, now + nanoseconds(window));
  if (!active_ && handle_->open) {
    if (poller_) poller_->on_start();
    uv_idle_start(&handle_->idle, &Handle::on_idle);
    active_ = true;
  }
}

#else

struct LoopSpin::Handle {};
LoopSpin::LoopSpin() = default;
LoopSpin::~LoopSpin() = default;
std::shared_ptr<LoopSpin> LoopSpin::install(napi_env) { return nullptr; }
void LoopSpin::extend(Clock::time_point) {}

#endif

bool LoopSpin::expect_soon() const { return average_ns_ < kPollBelowNs; }

void LoopSpin::call_started() {
  ++in_flight_;
  if (expect_soon()) extend(Clock::now());
}

void LoopSpin::call_finished(nanoseconds took) {
  if (in_flight_ > 0) --in_flight_;
  // Moving average over roughly the last eight calls, each counted at most
  // as the longest window: one stall (a preempted thread, a collection)
  // must not switch the polling off for the quick calls that follow.
  const int64_t sample = std::min<int64_t>(took.count(), kMaxWindowNs);
  average_ns_ += (sample - average_ns_) / 8;
  if (in_flight_ > 0 && expect_soon()) extend(Clock::now());
}

}  // namespace kv::js
