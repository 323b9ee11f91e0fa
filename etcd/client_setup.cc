/*
 * Builds the client options a URL asks for: a TLS opener and an Authenticator are created only
 * when it calls for them, and the first failure is returned.
 */
#include "etcd/client_setup.h"

#include "etcd/tls_stream.h"

namespace kv::etcd {

Result<ClientOptions, std::string> client_options_for(const EtcdUrl& url) {
  ClientOptions options;
  if (url.tls) {
    TRY(std::shared_ptr<const TlsContext> context, TlsContext::create(url.tls_files));
    options.open = tls_opener(std::move(context));
  }
  if (url.credentials) {
    TRY(std::shared_ptr<Authenticator> auth, Authenticator::create(*url.credentials));
    options.auth = std::move(auth);
  }
  return options;
}

}  // namespace kv::etcd
