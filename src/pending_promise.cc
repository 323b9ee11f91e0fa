#include "src/pending_promise.h"

#include "proto/output_buffer.h"
#include "service/spin_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace kv::js {

namespace {

// One settlement on its way to the JavaScript thread. A null `deferred`
// only counts a dropped call out.
struct Settlement {
  napi_deferred deferred;
  Outcome outcome;
  std::chrono::nanoseconds took;  // from the call's start to this settlement
  UniqueFunction<void()> on_delivery;  // may be empty
  bool keeps_alive;  // counted in the channel's pending promises
  CallKind kind;
};

constexpr size_t kSliceItems = 16;
constexpr auto kSliceTime = std::chrono::microseconds(100);
// How long one polling turn's settlements and the reactions they run may
// take before the next turns take fewer.
constexpr auto kPollTurnBudget = std::chrono::microseconds(250);
// How long a polling turn that finds nothing waits for a result before it
// lets the loop turn: a turn of the loop costs system calls and clock reads,
// a look at one flag in between costs nothing, and timers and I/O wait at
// most this long for their turn.
constexpr auto kPollTurnWait = std::chrono::microseconds(20);

}  // namespace

// Settlements queue here; the thread-safe function only wakes the
// JavaScript thread when the queue stops being empty. The JavaScript thread
// then settles in slices of bounded length, continuing after each slice
// from a setImmediate callback, so that timers and I/O get their turn in
// between even when completions arrive faster than JavaScript consumes
// them. (The thread-safe function itself would run up to a thousand queued
// calls back to back in one turn of the event loop.)
struct SettlementChannel::Shared final : LoopSpin::Poller {
  std::mutex mu;
  bool finalized = false;                // guarded by mu: the thread-safe function is gone
  bool scheduled = false;                // guarded by mu: a slice is due (woken or set immediate)
  bool polling = false;                  // guarded by mu: the loop takes settlements at each turn
  std::deque<Settlement*> queue;         // guarded by mu
  // Set under mu when the queue stops being empty; looked at without it.
  std::atomic<bool> queued{false};
  napi_threadsafe_function tsfn = nullptr;

  // JavaScript thread only.
  napi_env env = nullptr;
  uint64_t pending = 0;  // unsettled promises that keep the loop alive; the function is referenced while > 0
  napi_ref set_immediate = nullptr;
  napi_ref drain_function = nullptr;
  // What settlements taken by polling run under, so that the promise
  // reactions (microtasks) run when the slice ends, as after any callback.
  napi_ref resource = nullptr;
  napi_async_context async_context = nullptr;
  size_t poll_slice_items = kSliceItems;  // results one polling turn takes
  std::shared_ptr<LoopSpin> spin;  // null: completions are waited for by sleeping

  void on_start() override;
  void on_poll() override;
  bool may_stop() override;
  void on_stop() override;
  // Makes the JavaScript thread take the queue. REQUIRES: mu held.
  void wake_locked();
};

namespace {

using SharedChannel = SettlementChannel::Shared;

void release_bytes(napi_env, void* data, void*) { pb::release_output(data); }
void delete_string(napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); }

// A Buffer over `size` bytes at `data`, handed over without copying: on
// success the finaliser `release(hint)` owns them and `*adopted` is set.
// If the host refuses external buffers the bytes are copied instead, and
// the caller keeps them.
napi_status external_or_copy(napi_env env, void* data, size_t size, napi_finalize release,
                             void* hint, bool* adopted, napi_value* out) {
  napi_status s = napi_create_external_buffer(env, size, data, release, hint, out);
  *adopted = s == napi_ok;
  if (s == napi_no_external_buffers_allowed) s = napi_create_buffer_copy(env, size, data, nullptr, out);
  return s;
}

// Below this size a result is copied into a Buffer of the host's own: that
// is cheaper than an external Buffer, whose finaliser the garbage collector
// has to track and run.
constexpr size_t kCopyBelow = 4096;

napi_status make_buffer(napi_env env, pb::EncodedBytes bytes, napi_value* out) {
  if (bytes.size < kCopyBelow) return napi_create_buffer_copy(env, bytes.size, bytes.data.get(), nullptr, out);
  bool adopted = false;
  const napi_status s =
      external_or_copy(env, bytes.data.get(), bytes.size, release_bytes, nullptr, &adopted, out);
  if (adopted) bytes.data.release();
  return s;
}

napi_status make_payload_buffer(napi_env env, std::string payload, napi_value* out) {
  auto owned = std::make_unique<std::string>(std::move(payload));
  bool adopted = false;
  const napi_status s = external_or_copy(env, owned->data(), owned->size(), delete_string,
                                         owned.get(), &adopted, out);
  if (adopted) owned.release();
  return s;
}

// The resolution value of `outcome`, or the status of the failing call.
napi_status to_value(napi_env env, Outcome& outcome, napi_value* out) {
  struct Visitor {
    napi_env env;
    napi_value* out;
    napi_status operator()(Outcome::Undefined&) const { return napi_get_undefined(env, out); }
    napi_status operator()(Outcome::Uint32& u) const { return napi_create_uint32(env, u.value, out); }
    napi_status operator()(Outcome::Bytes& b) const { return make_buffer(env, std::move(b.bytes), out); }
    napi_status operator()(Outcome::Message& m) const {
      napi_value object, bytes, id;
      napi_status s = napi_create_object(env, &object);
      if (s == napi_ok) s = make_payload_buffer(env, std::move(m.payload), &bytes);
      if (s == napi_ok) s = napi_set_named_property(env, object, "bytes", bytes);
      if (s == napi_ok) s = napi_create_uint32(env, m.message_id, &id);
      if (s == napi_ok) s = napi_set_named_property(env, object, "messageId", id);
      if (s == napi_ok) *out = object;
      return s;
    }
    napi_status operator()(Outcome::Record& r) const {
      napi_value object;
      napi_status s = napi_create_object(env, &object);
      for (auto& m : r.members) {
        napi_value value;
        if (s == napi_ok) {
          if (auto* n = std::get_if<int64_t>(&m.value)) {
            s = napi_create_int64(env, *n, &value);
          } else {
            const std::string& text = std::get<std::string>(m.value);
            s = napi_create_string_utf8(env, text.data(), text.size(), &value);
          }
        }
        if (s == napi_ok) s = napi_set_named_property(env, object, m.name, value);
      }
      if (s == napi_ok) *out = object;
      return s;
    }
    napi_status operator()(Outcome::Group& g) const {
      napi_value array, bytes, errors;
      napi_status s = napi_create_array_with_length(env, 2, &array);
      if (s == napi_ok) s = make_buffer(env, std::move(g.bytes), &bytes);
      if (s == napi_ok) s = napi_set_element(env, array, 0, bytes);
      if (s == napi_ok && g.errors.empty()) s = napi_get_undefined(env, &errors);
      if (s == napi_ok && !g.errors.empty()) s = napi_create_array(env, &errors);
      for (auto& [index, error] : g.errors) {
        napi_value e = s == napi_ok ? make_js_error(env, error) : nullptr;
        if (s == napi_ok && e == nullptr) s = napi_generic_failure;
        if (s == napi_ok) s = napi_set_element(env, errors, static_cast<uint32_t>(index), e);
      }
      if (s == napi_ok) s = napi_set_element(env, array, 1, errors);
      if (s == napi_ok) *out = array;
      return s;
    }
    napi_status operator()(ErrorValue&) const { return napi_generic_failure; }
  };
  return std::visit(Visitor{env, out}, outcome.v);
}

void reject_with(napi_env env, napi_deferred deferred, const ErrorValue& error) {
  if (napi_value e = make_js_error(env, error)) napi_reject_deferred(env, deferred, e);
}

// Settles one promise. REQUIRES: JavaScript thread.
void settle_now(napi_env env, SharedChannel& channel, std::unique_ptr<Settlement> s) {
  if (s->keeps_alive && --channel.pending == 0) napi_unref_threadsafe_function(env, channel.tsfn);
  if (channel.spin) channel.spin->call_finished(s->kind, s->took);
  if (s->deferred == nullptr) return;
  if (auto* error = std::get_if<ErrorValue>(&s->outcome.v)) {
    reject_with(env, s->deferred, *error);
    return;
  }
  napi_value value = nullptr;
  if (napi_status status = to_value(env, s->outcome, &value); status != napi_ok) {
    reject_with(env, s->deferred, ErrorValue{status, "Failed to convert the result value", {}});
    return;
  }
  if (napi_status status = napi_resolve_deferred(env, s->deferred, value); status != napi_ok) {
    reject_with(env, s->deferred, ErrorValue{status, "Resolve deferred value failed", {}});
    return;
  }
  // Before any reaction to the promise runs (they run after this callback),
  // and only if JavaScript will see the value: an environment being torn
  // down still drains its queue but can no longer resolve.
  if (s->on_delivery) s->on_delivery();
}

// Settles up to one slice of the queue. The queue is taken in one swap
// under the lock rather than an item at a time; what the slice leaves goes
// back to the front, ahead of anything queued meanwhile. Returns false once
// it found the queue empty.
bool settle_slice(napi_env env, SharedChannel& channel, size_t max_items = kSliceItems) {
  const auto until = std::chrono::steady_clock::now() + kSliceTime;
  std::deque<Settlement*> taken;
  {
    std::lock_guard lock(channel.mu);
    if (channel.queue.empty()) return false;
    taken.swap(channel.queue);
    channel.queued.store(false, std::memory_order_relaxed);
  }
  size_t done = 0;
  while (!taken.empty() && done < max_items && (done == 0 || std::chrono::steady_clock::now() < until)) {
    std::unique_ptr<Settlement> next(taken.front());
    taken.pop_front();
    settle_now(env, channel, std::move(next));
    ++done;
  }
  if (!taken.empty()) {
    std::lock_guard lock(channel.mu);
    if (channel.finalized) {
      for (Settlement* s : taken) delete s;
    } else {
      channel.queue.insert(channel.queue.begin(), taken.begin(), taken.end());
      channel.queued.store(true, std::memory_order_relaxed);
    }
  }
  return true;
}

// Settles one slice. The slice woken by the thread-safe function always
// hands over to a setImmediate callback, which keeps `scheduled` set until
// the check phase: producers then do not wake the thread-safe function
// again while it is still dispatching (it would call back at once, in the
// same turn of the loop). A setImmediate slice that empties the queue
// clears `scheduled`; one that does not, schedules the next.
void drain(napi_env env, SharedChannel& channel, bool from_immediate) {
  if (!settle_slice(env, channel) && from_immediate) {
    std::lock_guard lock(channel.mu);
    if (channel.queue.empty()) {
      channel.scheduled = false;
      return;
    }
  }
  napi_value global, set_immediate, fn, ignored;
  if (channel.set_immediate && channel.drain_function && napi_get_global(env, &global) == napi_ok &&
      napi_get_reference_value(env, channel.set_immediate, &set_immediate) == napi_ok &&
      napi_get_reference_value(env, channel.drain_function, &fn) == napi_ok &&
      napi_call_function(env, global, set_immediate, 1, &fn, &ignored) == napi_ok) {
    return;
  }
  // No setImmediate to be had: go on through the thread-safe function.
  napi_call_threadsafe_function(channel.tsfn, nullptr, napi_tsfn_blocking);
}

// The thread-safe function's JavaScript-thread callback. `env` is null when
// the environment is being torn down; nothing is queued in the function
// itself, so there is nothing to free then.
void call_js(napi_env env, napi_value, void* context, void*) {
  if (env != nullptr) drain(env, *static_cast<SharedChannel*>(context), false);
}

napi_value drain_callback(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    drain(env, *static_cast<SharedChannel*>(data), true);
  }
  return nullptr;
}

}  // namespace

void SettlementChannel::Shared::wake_locked() {
  if (scheduled || polling || finalized) return;
  scheduled = true;
  napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_blocking);
}

void SettlementChannel::Shared::on_start() {
  std::lock_guard lock(mu);
  polling = true;
}

void SettlementChannel::Shared::on_poll() {
  if (!queued.load(std::memory_order_acquire)) {
    spin_until(std::chrono::steady_clock::now() + kPollTurnWait, /*yield=*/false,
               [this] { return queued.load(std::memory_order_acquire); });
  }
  {
    std::lock_guard lock(mu);
    if (queue.empty() || finalized) return;
  }
  napi_handle_scope handles = nullptr;
  if (napi_open_handle_scope(env, &handles) != napi_ok) return;
  napi_value object = nullptr;
  napi_callback_scope scope = nullptr;
  if (napi_get_reference_value(env, resource, &object) == napi_ok &&
      napi_open_callback_scope(env, object, async_context, &scope) == napi_ok) {
    const auto started = std::chrono::steady_clock::now();
    settle_slice(env, *this, poll_slice_items);
    napi_close_callback_scope(env, scope);  // runs the promise reactions
    // The reactions are the callers' own code, which the slice's time
    // bound cannot see: a turn that ran long takes fewer results next time.
    const auto took = std::chrono::steady_clock::now() - started;
    if (took > kPollTurnBudget) {
      poll_slice_items = std::max<size_t>(1, poll_slice_items / 2);
    } else if (took < kPollTurnBudget / 4 && poll_slice_items < kSliceItems) {
      ++poll_slice_items;
    }
  }
  napi_close_handle_scope(env, handles);
}

bool SettlementChannel::Shared::may_stop() {
  std::lock_guard lock(mu);
  if (!queue.empty() && !finalized) return false;
  polling = false;
  return true;
}

void SettlementChannel::Shared::on_stop() {
  std::lock_guard lock(mu);
  polling = false;
  if (!queue.empty()) wake_locked();
}

namespace {

// The environment's reference to the channel (its instance data).
struct ChannelRef {
  std::shared_ptr<SharedChannel> shared;
};

// The thread-safe function is finalised when the environment goes away:
// from then on settlements are only freed.
void finalize_channel(napi_env, void* data, void*) {
  std::unique_ptr<ChannelRef> ref(static_cast<ChannelRef*>(data));
  std::deque<Settlement*> dropped;
  {
    std::lock_guard lock(ref->shared->mu);
    ref->shared->finalized = true;
    dropped.swap(ref->shared->queue);
    ref->shared->queued.store(false, std::memory_order_relaxed);
  }
  for (Settlement* s : dropped) delete s;
}

void delete_instance_data(napi_env env, void* data, void*) {
  std::unique_ptr<ChannelRef> ref(static_cast<ChannelRef*>(data));
  SharedChannel& shared = *ref->shared;
  if (shared.spin) shared.spin->set_poller(nullptr);
  shared.spin.reset();
  for (napi_ref* r : {&shared.set_immediate, &shared.drain_function, &shared.resource}) {
    if (*r) napi_delete_reference(env, *r);
    *r = nullptr;
  }
  if (shared.async_context) napi_async_destroy(env, shared.async_context);
  shared.async_context = nullptr;
}

}  // namespace

napi_status SettlementChannel::install(napi_env env) {
  auto shared = std::make_shared<Shared>();
  shared->env = env;
  napi_value name, global, set_immediate, drain_fn, resource;
  napi_status status = napi_create_string_utf8(env, "kvstore_settle", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "setImmediate", &set_immediate);
  if (status == napi_ok) status = napi_create_reference(env, set_immediate, 1, &shared->set_immediate);
  if (status == napi_ok)
    status = napi_create_function(env, "kvstoreSettle", NAPI_AUTO_LENGTH, drain_callback, shared.get(), &drain_fn);
  if (status == napi_ok) status = napi_create_reference(env, drain_fn, 1, &shared->drain_function);
  if (status == napi_ok) status = napi_create_object(env, &resource);
  if (status == napi_ok) status = napi_create_reference(env, resource, 1, &shared->resource);
  if (status == napi_ok) status = napi_async_init(env, resource, name, &shared->async_context);
  if (status != napi_ok) return status;
  shared->spin = LoopSpin::install(env);
  if (shared->spin) shared->spin->set_poller(shared.get());

  auto* finalize_ref = new ChannelRef{shared};
  status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_ref,
                                           finalize_channel, shared.get(), call_js, &shared->tsfn);
  if (status != napi_ok) {
    delete finalize_ref;
    return status;
  }
  napi_unref_threadsafe_function(env, shared->tsfn);
  return napi_set_instance_data(env, new ChannelRef{shared}, delete_instance_data, nullptr);
}

Result<PendingPromise, ErrorValue> PendingPromise::create(napi_env env, napi_value* promise, bool keeps_alive,
                                                          CallKind kind) {
  void* data = nullptr;
  napi_status status = napi_get_instance_data(env, &data);
  if (status != napi_ok || data == nullptr) {
    return Err{ErrorValue{status == napi_ok ? napi_generic_failure : status,
                          "The module is not registered in this environment", {}}};
  }
  PendingPromise p;
  p.channel_ = static_cast<ChannelRef*>(data)->shared;
  status = napi_create_promise(env, &p.deferred_, promise);
  if (status != napi_ok) return Err{ErrorValue{status, "Failed to create a promise", {}}};
  p.keeps_alive_ = keeps_alive;
  if (keeps_alive && p.channel_->pending++ == 0) napi_ref_threadsafe_function(env, p.channel_->tsfn);
  p.kind_ = kind;
  if (p.channel_->spin) p.channel_->spin->call_started(kind);
  p.started_ = std::chrono::steady_clock::now();
  p.settled_ = false;
  return p;
}

PendingPromise::PendingPromise(PendingPromise&& o) noexcept
    : channel_(std::move(o.channel_)),
      deferred_(o.deferred_),
      started_(o.started_),
      settled_(std::exchange(o.settled_, true)),
      keeps_alive_(o.keeps_alive_),
      kind_(o.kind_) {}

PendingPromise::~PendingPromise() {
  if (!settled_) send(nullptr, Outcome{}, {});
}

void PendingPromise::settle(Outcome outcome, UniqueFunction<void()> on_delivery) {
  if (settled_) return;
  send(deferred_, std::move(outcome), std::move(on_delivery));
}

void PendingPromise::send(napi_deferred deferred, Outcome outcome, UniqueFunction<void()> on_delivery) {
  settled_ = true;
  auto s = std::make_unique<Settlement>(Settlement{deferred, std::move(outcome),
                                                   std::chrono::steady_clock::now() - started_,
                                                   std::move(on_delivery), keeps_alive_, kind_});
  {
    std::lock_guard lock(channel_->mu);
    if (!channel_->finalized) {
      channel_->queue.push_back(s.release());
      channel_->queued.store(true, std::memory_order_release);
      channel_->wake_locked();
      return;
    }
  }
  // The environment is gone: the settlement (and what it owns) is released
  // here, after the lock.
}

}  // namespace kv::js
