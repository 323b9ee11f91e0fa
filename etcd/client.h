// EtcdClient: calls of etcd's JSON gateway (the v3 API over HTTP/1.1) on
// a list of cluster members, one kept-alive connection at a time, moving
// on to the next member when one cannot be reached or does not answer.
//
// Used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "etcd/auth.h"
#include "etcd/byte_stream.h"
#include "etcd/http_connection.h"
#include "proto/result.h"

namespace kv::etcd {

using Json = nlohmann::json;

struct EtcdError {
  enum class Kind {
    NotSent,     // no member took the request: nothing happened
    AnswerLost,  // a member took it and its answer did not come: it may have happened
    Server,      // the cluster refused it (`code` is its gRPC status code)
  };
  Kind kind;
  std::string message;
  int code = 0;

  // The cluster may still have applied a request that failed this way:
  // its answer was lost, or the member gave up waiting for the cluster
  // (no leader, a leader change, a timeout).
  bool outcome_unknown() const { return kind == Kind::AnswerLost || (kind == Kind::Server && (code == 4 || code == 14)); }
  // Refused for now, certainly not applied: "too many requests".
  bool try_again() const { return kind == Kind::Server && code == 8; }
};

struct ClientOptions {
  // One request on one member, connecting included; then the next member
  // is tried.
  std::chrono::milliseconds request_timeout{3000};
  // Opens the byte stream to a member; TCP when empty.
  StreamOpener open;
  // The user requests are made as; none on a cluster without
  // authentication.
  std::shared_ptr<Authenticator> auth;
};

class EtcdClient {
 public:
  explicit EtcdClient(std::vector<Endpoint> endpoints, ClientOptions options = {});

  // POSTs `body` to `path` ("/v3/kv/range", ...). A request that no member
  // took is tried on each member once; any other failure is answered as
  // it is, and the next call starts on the next member. With a user, the
  // request carries its token (authenticating first when there is none);
  // a request refused for its token is made once more with a fresh one.
  Result<Json, EtcdError> call(std::string_view path, const Json& body);
  // The same with its own wait for the answer (at most the client's
  // request_timeout): a member that holds a request unanswered (cut off
  // from a leader that died) is given up on sooner.
  Result<Json, EtcdError> call(std::string_view path, const Json& body, std::chrono::milliseconds timeout);

  // A token the cluster has not refused yet, other than `stale` (empty:
  // any). REQUIRES: options().auth.
  Result<std::string, EtcdError> fresh_token(const std::string& stale);

  // "host:port, host:port" for error texts.
  std::string endpoint_list() const;
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  const ClientOptions& options() const { return options_; }
  const StreamOpener& opener() const { return options_.open; }

 private:
  void next_member();
  Result<Json, EtcdError> send(std::string_view path, const std::string& text, std::string_view token,
                               std::chrono::milliseconds timeout);

  std::vector<Endpoint> endpoints_;
  ClientOptions options_;
  size_t current_ = 0;
  std::unique_ptr<HttpConnection> connection_;
};

// Reads an int64 field the gateway gives as a string (or a number); 0
// when absent, as the gateway leaves out fields at their defaults.
int64_t json_int(const Json& object, std::string_view field);

}  // namespace kv::etcd
