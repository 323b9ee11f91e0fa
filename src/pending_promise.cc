#include "src/pending_promise.h"

#include <cstdlib>
#include <mutex>

namespace kv::js {

struct PendingPromise::Shared {
  std::mutex mu;
  bool finalized = false;  // guarded by mu: the thread-safe function is gone
  napi_threadsafe_function tsfn = nullptr;
};

namespace {

struct Settlement {
  napi_deferred deferred;
  Outcome outcome;
  PinnedBuffer held;
};

void free_bytes(napi_env, void* data, void*) { std::free(data); }
void delete_string(napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); }

// A Buffer over `bytes`, without copying; a copy if the host refuses
// external buffers.
napi_status make_buffer(napi_env env, pb::EncodedBytes bytes, napi_value* out) {
  void* data = bytes.data.get();
  napi_status s = napi_create_external_buffer(env, bytes.size, data, free_bytes, nullptr, out);
  if (s == napi_ok) {
    bytes.data.release();  // the finaliser owns it now
    return s;
  }
  if (s == napi_no_external_buffers_allowed) {
    return napi_create_buffer_copy(env, bytes.size, data, nullptr, out);
  }
  return s;
}

napi_status make_payload_buffer(napi_env env, std::string payload, napi_value* out) {
  auto* owned = new std::string(std::move(payload));
  napi_status s = napi_create_external_buffer(env, owned->size(), owned->data(), delete_string,
                                              owned, out);
  if (s == napi_ok) return s;
  s = s == napi_no_external_buffers_allowed
          ? napi_create_buffer_copy(env, owned->size(), owned->data(), nullptr, out)
          : s;
  delete owned;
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
    napi_status operator()(ErrorValue&) const { return napi_generic_failure; }
  };
  return std::visit(Visitor{env, out}, outcome.v);
}

void reject_with(napi_env env, napi_deferred deferred, const ErrorValue& error) {
  if (napi_value e = make_js_error(env, error)) napi_reject_deferred(env, deferred, e);
}

// On the JavaScript thread: settles the promise. `env` is null when the
// environment is being torn down; then only memory is freed.
void call_js(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Settlement> s(static_cast<Settlement*>(data));
  if (env == nullptr) {
    s->held.forget();
    return;
  }
  s->held.release(env);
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
  }
}

void finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<PendingPromise::Shared>> shared(
      static_cast<std::shared_ptr<PendingPromise::Shared>*>(data));
  std::lock_guard lock((*shared)->mu);
  (*shared)->finalized = true;
}

}  // namespace

Result<PendingPromise, ErrorValue> PendingPromise::create(napi_env env, napi_value* promise) {
  PendingPromise p;
  p.shared_ = std::make_shared<Shared>();
  napi_status status = napi_create_promise(env, &p.deferred_, promise);
  if (status != napi_ok) return Err{ErrorValue{status, "Failed to create a promise", {}}};

  napi_value name;
  status = napi_create_string_utf8(env, "kvstore_call", NAPI_AUTO_LENGTH, &name);
  auto* finalize_data = new std::shared_ptr<Shared>(p.shared_);
  if (status == napi_ok) {
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_data,
                                             finalize, nullptr, call_js, &p.shared_->tsfn);
  }
  if (status != napi_ok) {
    delete finalize_data;
    p.settled_ = true;  // nothing to release
    return Err{ErrorValue{status, "Failed to create a thread-safe function", {}}};
  }
  return p;
}

PendingPromise::PendingPromise(PendingPromise&& o) noexcept
    : shared_(std::move(o.shared_)),
      deferred_(o.deferred_),
      held_(std::move(o.held_)),
      settled_(std::exchange(o.settled_, true)) {}

PendingPromise::~PendingPromise() {
  if (settled_ || !shared_) return;
  held_.forget();
  std::lock_guard lock(shared_->mu);
  if (!shared_->finalized) napi_release_threadsafe_function(shared_->tsfn, napi_tsfn_release);
}

void PendingPromise::settle(Outcome outcome) {
  if (settled_) return;
  settled_ = true;
  auto* s = new Settlement{deferred_, std::move(outcome), std::move(held_)};
  std::lock_guard lock(shared_->mu);
  if (shared_->finalized ||
      napi_call_threadsafe_function(shared_->tsfn, s, napi_tsfn_blocking) != napi_ok) {
    s->held.forget();
    delete s;
  }
  if (!shared_->finalized) napi_release_threadsafe_function(shared_->tsfn, napi_tsfn_release);
}

}  // namespace kv::js

