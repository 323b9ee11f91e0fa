/*
 * Settles the password once in create() and keeps it unchanged from then on; the token is the one
 * field that changes, so it alone sits behind the mutex. Callers build the Authenticate body from
 * request_body(), store the answer with set_token(), and can pair token_refused() with forget() to
 * drop a token before asking for another.
 */
#include "etcd/auth.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace kv::etcd {

namespace {
constexpr int kUnauthenticated = 16;  // "invalid auth token"
constexpr int kInvalidArgument = 3;
constexpr std::string_view kOldAuthRevision = "revision of auth store is old";
}  // namespace

Result<std::shared_ptr<Authenticator>, std::string> Authenticator::create(const Credentials& credentials) {
  std::string password = credentials.password;
  // A named file wins over credentials.password, even when both are set.
  if (!credentials.password_file.empty()) {
    std::ifstream file(credentials.password_file, std::ios::binary);
    if (!file) {
      return Err{"cannot read the password file '" + credentials.password_file + "': " + std::strerror(errno)};
    }
    password.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file written by an editor or `echo` ends in a line break that is
    // not part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    // Runs after the '\n' is gone, so "s3cret\r\n" loses both characters while "s3cret\n\n" keeps
    // one '\n'.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return Err{"the password file '" + credentials.password_file + "' is empty"};
  }
  return std::shared_ptr<Authenticator>(new Authenticator(credentials.user, std::move(password)));
}

Authenticator::Authenticator(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

std::string Authenticator::request_body() const {
  return nlohmann::json{{"name", user_}, {"password", password_}}.dump();
}

std::string Authenticator::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void Authenticator::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void Authenticator::forget(const std::string& stale) {
  std::lock_guard lock(mutex_);
  // Comparing and clearing under one lock keeps a token that another thread has just stored.
  if (token_ == stale) token_.clear();
}

bool token_refused(int code, std::string_view message) {
  // Code 16 is enough alone; code 3 also covers a wrong password, so its message decides.
  return code == kUnauthenticated || (code == kInvalidArgument && message.find(kOldAuthRevision) != std::string_view::npos);
}

}  // namespace kv::etcd
