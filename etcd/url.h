// The open path of an etcd database:
//   etcd://host:port[,host:port...]/prefix[?options]    plain TCP
//   etcds://host:port[,host:port...]/prefix[?options]   TLS
// `prefix` is taken as it is written (no percent-decoding) and must not be
// empty; the options are those of etcd/path_options.h.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "etcd/byte_stream.h"
#include "etcd/path_options.h"
#include "proto/result.h"

namespace kv::etcd {

struct EtcdUrl {
  std::vector<Endpoint> endpoints;
  std::string prefix;
  bool readonly = false;
  bool tls = false;
  TlsFiles tls_files;
  std::optional<Credentials> credentials;
  // The path without its scheme's TLS and its options: the same database
  // for every open of it.
  std::string identity() const;
};

bool is_etcd_url(std::string_view path);
// A clear description of what is wrong, on failure.
Result<EtcdUrl, std::string> parse_etcd_url(std::string_view path);

}  // namespace kv::etcd
