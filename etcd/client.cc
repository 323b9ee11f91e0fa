/*
 * Turns one JSON request into a POST on the current cluster member and sorts what comes back into
 * an answer or one of three error kinds. call() supplies the token and repeats a request refused
 * for it, while send() below it walks the members. The current index and the open connection
 * persist between calls, so a healthy member keeps being used. Callers decide from the error kind
 * whether repeating a request could apply it twice.
 */
#include "etcd/client.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kv::etcd {

int64_t json_int(const Json& object, std::string_view field) {
  const auto it = object.find(field);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int64_t n = 0;
    // The result of from_chars is not checked: text that is no number, or one too large for int64,
    // leaves n at 0, and "12x" gives 12.
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
  }
  return 0;
}

EtcdClient::EtcdClient(std::vector<Endpoint> endpoints, ClientOptions options)
    : endpoints_(std::move(endpoints)), options_(std::move(options)) {
  if (!options_.open) options_.open = connect_tcp;
}

std::string EtcdClient::endpoint_list() const {
  std::string out;
  for (const Endpoint& e : endpoints_) {
    if (!out.empty()) out += ", ";
    out += e.text();
  }
  return out;
}

// The connection belongs to the current member, so it must go whenever the index moves; send()
// opens the new one on demand. With three members, index 2 wraps to 0.
void EtcdClient::next_member() {
  connection_.reset();
  current_ = (current_ + 1) % endpoints_.size();
}

Result<Json, EtcdError> EtcdClient::call(std::string_view path, const Json& body) {
  return call(path, body, options_.request_timeout);
}

Result<Json, EtcdError> EtcdClient::call(std::string_view path, const Json& body, std::chrono::milliseconds timeout) {
  // A caller can shorten the wait but not extend it: 5000 ms against a limit of 3000 ms becomes
  // 3000.
  timeout = std::min(timeout, options_.request_timeout);
  const std::string text = body.dump();
  if (!options_.auth) return send(path, text, {}, timeout);
  std::string token = options_.auth->token();
  // At most two passes: the second returns whatever it gets, even another refused token.
  for (int attempt = 0;; ++attempt) {
    if (token.empty()) {
      auto fresh = fresh_token({});
      if (!fresh.ok()) {
        EtcdError e = std::move(fresh).error();
        // Whatever became of the Authenticate call, this request never left.
        if (e.kind == EtcdError::Kind::AnswerLost) e.kind = EtcdError::Kind::NotSent;
        return Err{std::move(e)};
      }
      token = std::move(fresh).value();
    }
    auto answer = send(path, text, token, timeout);
    if (answer.ok() || attempt > 0 || answer.error().kind != EtcdError::Kind::Server ||
        !token_refused(answer.error().code, answer.error().message)) {
      return answer;
    }
    // Refused before it was applied: safe to repeat.
    options_.auth->forget(token);
    // The empty token sends the next pass through fresh_token().
    token.clear();
  }
}

Result<std::string, EtcdError> EtcdClient::fresh_token(const std::string& stale) {
  Authenticator& auth = *options_.auth;
  // The Authenticator may be shared, so another client may already have stored a newer token;
  // using it saves a round trip.
  if (std::string current = auth.token(); !current.empty() && current != stale) return current;
  // Goes to send() directly with no token, since call() would need a token first and come back
  // here.
  auto answer = send("/v3/auth/authenticate", auth.request_body(), {}, options_.request_timeout);
  if (!answer.ok()) {
    EtcdError e = std::move(answer).error();
    if (e.kind == EtcdError::Kind::Server) e.message = "authentication of etcd user '" + auth.user() + "' failed: " + e.message;
    return Err{std::move(e)};
  }
  std::string token = answer->value("token", std::string());
  if (token.empty()) {
    return Err{EtcdError{EtcdError::Kind::Server, "etcd gave no token to user '" + auth.user() + "'"}};
  }
  auth.set_token(token);
  return token;
}

Result<Json, EtcdError> EtcdClient::send(std::string_view path, const std::string& text, std::string_view token,
                                         std::chrono::milliseconds timeout) {
  std::string last_error;
  // Each member gets the full timeout anew, so three members at 3000 ms can take about 9 seconds.
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    if (!connection_) connection_ = std::make_unique<HttpConnection>(endpoints_[current_], options_.open);
    auto answer = connection_->post(path, text, Clock::now() + timeout, token);
    if (!answer.ok()) {
      const HttpError& e = answer.error();
      last_error = endpoints_[current_].text() + ": " + e.message;
      next_member();
      if (e.kind == HttpError::Kind::AnswerLost) {
        return Err{EtcdError{EtcdError::Kind::AnswerLost, "no answer from " + last_error}};
      }
      continue;
    }
    Json json = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() && answer->status >= 400 && answer->status < 500) {
      // Refused before the API saw it (etcd's own front, a proxy): its
      // text says why.
      std::string why = answer->body.substr(0, std::min(answer->body.find('\n'), size_t{200}));
      for (char& c : why) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
      }
      return Err{EtcdError{EtcdError::Kind::Server, endpoints_[current_].text() + " answered HTTP " +
                                                        std::to_string(answer->status) + ": " + why}};
    }
    // Any other unreadable body, even with status 200, counts as a lost answer because the member
    // may have applied the request.
    if (json.is_discarded()) {
      next_member();
      return Err{EtcdError{EtcdError::Kind::AnswerLost, "malformed answer from " + last_error}};
    }
    if (answer->status != 200) {
      std::string message = json.value("message", json.value("error", std::string("HTTP ") + std::to_string(answer->status)));
      const int code = json.value("code", 0);
      // A member that lost its leader or timed out may be cut off from
      // the others: the next call goes elsewhere.
      if (code == 4 || code == 14) next_member();
      return Err{EtcdError{EtcdError::Kind::Server, std::move(message), code}};
    }
    return json;
  }
  // Reached only when no member took the request; the text lists them all but gives only the last
  // one's failure.
  return Err{EtcdError{EtcdError::Kind::NotSent, "etcd cluster unreachable (" + endpoint_list() + "): " + last_error}};
}

}  // namespace kv::etcd
