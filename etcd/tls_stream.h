// TLS under the HTTP client, with OpenSSL: a TlsContext holds what one
// database's connections trust and present (the CA certificates, a client
// certificate and key), loaded once when the database opens; each
// connection is a TLS session over a TCP ByteStream.
//
// The member's certificate is always verified: it must chain to the CA
// certificates (the system's when none are given) and name the endpoint's
// host (a DNS name) or address (a numeric host). TLS 1.2 at least.
//
// Thread-safety: a TlsContext is immutable once made and may be shared by
// connections on any thread; each stream is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "etcd/byte_stream.h"
#include "etcd/http_connection.h"
#include "etcd/path_options.h"
#include "proto/result.h"

namespace kv::etcd {

class TlsContext {
 public:
  // Loads the files; an error names the file and what is wrong with it
  // (never its contents).
  static Result<std::shared_ptr<const TlsContext>, std::string> create(const TlsFiles& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The TLS handshake with `endpoint` over `transport`, before the deadline.
  Result<std::unique_ptr<ByteStream>, std::string> handshake(std::unique_ptr<ByteStream> transport,
                                                            const Endpoint& endpoint, Deadline deadline) const;

 private:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens TCP to the endpoint, then TLS over it.
StreamOpener tls_opener(std::shared_ptr<const TlsContext> context);

}  // namespace kv::etcd
