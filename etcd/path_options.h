// The options of an etcd open path, after its '?':
//
//   mode=ro | mode=rw        read-only or read-write (the default)
//   ca=FILE                  PEM certificates the members' certificates must
//                            chain to (etcds:// only; the system's trusted
//                            certificates when absent)
//   cert=FILE, key=FILE      a client certificate and its private key, both
//                            or neither (etcds:// only)
//   user=NAME                authenticate as this etcd user, with
//   password_file=FILE       the password in this file (one trailing line
//                            break ignored), or
//   password=TEXT            the password itself (accepted, never repeated)
//
// Values are percent-decoded. Each option at most once; any other is
// refused. A password is a secret: no error text of this file contains
// one, and redact_etcd_path() masks it wherever the path is echoed.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/result.h"

namespace kv::etcd {

struct TlsFiles {
  std::string ca;    // empty: the system's trusted certificates
  std::string cert;  // both empty, or both set
  std::string key;
};

struct Credentials {
  std::string user;
  std::string password;       // given in the path, or
  std::string password_file;  // read when the database opens
};

struct PathOptions {
  bool readonly = false;
  TlsFiles tls;
  std::optional<Credentials> credentials;
};

// `query` is what follows the '?' (possibly empty); `tls` whether the
// path's scheme is etcds://.
Result<PathOptions, std::string> parse_path_options(std::string_view query, bool tls);

// The path as it may be shown: the value of every password option (and
// anything before an '@' in the host list) replaced by "***". Works on any
// text, parseable or not.
std::string redact_etcd_path(std::string_view path);

}  // namespace kv::etcd
