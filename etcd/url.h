// The open path of an etcd database:
//   etcd://host:port[,host:port...]/prefix[?mode=ro]
// `prefix` is taken as it is written (no percent-decoding) and must not be
// empty; the only option is mode=ro (read-only) or mode=rw.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "etcd/byte_stream.h"
#include "proto/result.h"

namespace kv::etcd {

struct EtcdUrl {
  std::vector<Endpoint> endpoints;
  std::string prefix;
  bool readonly = false;
  // The path without its options: the same database for every open of it.
  std::string identity() const;
};

bool is_etcd_url(std::string_view path);
// A clear description of what is wrong, on failure.
Result<EtcdUrl, std::string> parse_etcd_url(std::string_view path);

}  // namespace kv::etcd
