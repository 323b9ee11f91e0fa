// Authenticator: the etcd user a database works as, and the token etcd's
// Authenticate call gave it. The token goes with every request; one that
// the cluster no longer accepts (it expired, the member answering has
// forgotten it, the users or roles changed since) is replaced by a fresh
// one and the request repeated (EtcdClient::call).
//
// The password is a secret: it is only ever put into an Authenticate
// request, never into an error text.
//
// Thread-safety: shared by every connection of one database (its workers'
// engines and the change feed); all members are safe to call from any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "etcd/path_options.h"
#include "proto/result.h"

namespace kv::etcd {

class Authenticator {
 public:
  // Reads the password file when the password is not given in the path.
  static Result<std::shared_ptr<Authenticator>, std::string> create(const Credentials& credentials);

  const std::string& user() const { return user_; }
  // The JSON body of an Authenticate call.
  std::string request_body() const;

  // The current token; empty before the first Authenticate.
  std::string token() const;
  void set_token(std::string token);
  // Drops `stale` unless another caller has replaced it already.
  void forget(const std::string& stale);

 private:
  Authenticator(std::string user, std::string password);

  const std::string user_;
  const std::string password_;
  mutable std::mutex mutex_;
  std::string token_;  // guarded by mutex_
};

// Whether a refusal of the cluster means the token was not accepted,
// so that a fresh token may succeed. etcd tells an outdated token only by
// its message ("revision of auth store is old"), with a code it uses for
// other errors too.
bool token_refused(int code, std::string_view message);

// etcd's gRPC status code for a request its user may not make.
constexpr int kPermissionDenied = 7;

}  // namespace kv::etcd
