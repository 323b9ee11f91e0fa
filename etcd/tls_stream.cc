#include "etcd/tls_stream.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kv::etcd {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

constexpr size_t kChunk = 16 * 1024;

// Where distributions keep the bundle of trusted certificates.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL and its rebuilds, Amazon Linux
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine, others
};

// The reason of the oldest error OpenSSL queued on this thread (its
// reason strings name what failed, never key material), or `fallback`.
std::string openssl_reason(std::string fallback) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

// Whether `path` can be opened for reading; the system's reason when not.
std::optional<std::string> unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::string(std::strerror(errno));
  std::fclose(f);
  return std::nullopt;
}

// Encrypted keys are not supported: refuse them instead of letting
// OpenSSL ask for a passphrase on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

bool numeric_host(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A TLS session over another stream, through memory buffers: OpenSSL
// encrypts into `out_` and decrypts from `in_`; this class moves the bytes
// between them and the transport, which keeps the deadlines and the
// cancel.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> transport, std::unique_ptr<SSL, SslFree> ssl, BIO* in, BIO* out)
      : transport_(std::move(transport)), ssl_(std::move(ssl)), in_(in), out_(out) {}

  Result<void, std::string> handshake(const Endpoint& endpoint, Deadline deadline) {
    auto done = drive([&] { return SSL_connect(ssl_.get()); }, deadline);
    if (done.ok() && done.value() > 0) return {};
    std::string why = done.ok() ? std::string("connection closed by the server") : std::move(done).error();
    if (const long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
      why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return Err{"TLS handshake with " + endpoint.text() + ": " + why};
  }

  Result<void, std::string> write_all(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      const int n = static_cast<int>(std::min(bytes.size(), kChunk));
      auto wrote = drive([&] { return SSL_write(ssl_.get(), bytes.data(), n); }, deadline);
      if (!wrote.ok()) return Err{why_refused().value_or(std::move(wrote).error())};
      if (wrote.value() <= 0) return Err{std::string("TLS: connection closed by the server")};
      bytes.remove_prefix(static_cast<size_t>(wrote.value()));
    }
    return {};
  }

  Result<size_t, std::string> read_some(char* buf, size_t max, Deadline deadline) override {
    const int n = static_cast<int>(std::min(max, size_t{1} << 30));
    TRY(int got, drive([&] { return SSL_read(ssl_.get(), buf, n); }, deadline));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  // After a failed send: the alert a member sent before it closed the
  // connection (it refused this client), if one is waiting to be read.
  std::optional<std::string> why_refused() {
    char byte;
    auto read = drive([&] { return SSL_read(ssl_.get(), &byte, 1); },
                      Clock::now() + std::chrono::milliseconds(100));
    if (!read.ok() && read.error().find("alert") != std::string::npos) return std::move(read).error();
    return std::nullopt;
  }

  // Sends what OpenSSL has written.
  Result<void, std::string> flush(Deadline deadline) {
    char chunk[kChunk];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      TRY_VOID(transport_->write_all(std::string_view(chunk, static_cast<size_t>(n)), deadline));
    }
    return {};
  }

  // Runs one OpenSSL call until it completes, feeding it the bytes it
  // waits for. Answers its result: > 0 done, 0 the peer ended the session.
  template <class Call>
  Result<int, std::string> drive(Call call, Deadline deadline) {
    for (;;) {
      ERR_clear_error();
      const int r = call();
      const int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      // Records, alerts included, go out whatever the call's result.
      TRY_VOID(flush(deadline));
      switch (error) {
        case SSL_ERROR_NONE:
          return r;
        case SSL_ERROR_WANT_WRITE:
          continue;
        case SSL_ERROR_WANT_READ: {
          if (eof_) return 0;
          char chunk[kChunk];
          TRY(size_t got, transport_->read_some(chunk, sizeof chunk, deadline));
          if (got == 0) {
            // No more bytes will come: let OpenSSL see the end.
            eof_ = true;
            BIO_set_mem_eof_return(in_, 0);
          } else {
            BIO_write(in_, chunk, static_cast<int>(got));
          }
          continue;
        }
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_SYSCALL:
          if (eof_) return 0;
          return Err{"TLS: " + openssl_reason("connection closed by the server")};
        default: {
          std::string reason = openssl_reason("protocol error");
          // With TLS 1.3 a member refuses a client certificate only after
          // the handshake, with an alert on the first read; most alerts
          // mean that.
          if (reason.find("alert") != std::string::npos) {
            return Err{"TLS: the member ended the session (" + reason +
                       "): does it require a client certificate (cert=, key=) from a CA it trusts?"};
          }
          return Err{"TLS: " + reason};
        }
      }
    }
  }

  std::unique_ptr<ByteStream> transport_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  bool eof_ = false;
};

}  // namespace

struct TlsContext::Impl {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<const TlsContext>, std::string> TlsContext::create(const TlsFiles& files) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Err{"TLS: " + openssl_reason("cannot make a TLS context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  if (files.ca.empty()) {
    // OpenSSL's own places, which are those of the system it was built
    // on (a prebuilt addon carries its OpenSSL), then the first bundle of
    // the usual places that exists here.
    bool loaded = SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
    for (const char* bundle : kSystemBundles) {
      if (!unreadable(bundle)) {
        loaded = SSL_CTX_load_verify_locations(ctx.get(), bundle, nullptr) == 1 || loaded;
        break;
      }
    }
    ERR_clear_error();
    if (!loaded) return Err{std::string("TLS: no trusted certificates found on this system: give them with ca=")};
  } else {
    if (auto why = unreadable(files.ca)) return Err{"cannot read the CA file '" + files.ca + "': " + *why};
    if (SSL_CTX_load_verify_locations(ctx.get(), files.ca.c_str(), nullptr) != 1) {
      return Err{"the CA file '" + files.ca + "' holds no usable PEM certificate: " + openssl_reason("unknown error")};
    }
  }
  if (!files.cert.empty()) {
    if (auto why = unreadable(files.cert)) return Err{"cannot read the certificate file '" + files.cert + "': " + *why};
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1) {
      return Err{"the certificate file '" + files.cert + "' holds no usable PEM certificate: " +
                 openssl_reason("unknown error")};
    }
    if (auto why = unreadable(files.key)) return Err{"cannot read the key file '" + files.key + "': " + *why};
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Err{"the key file '" + files.key + "' holds no usable unencrypted PEM private key: " +
                 openssl_reason("unknown error")};
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return Err{"the key file '" + files.key + "' does not belong to the certificate '" + files.cert + "'"};
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(impl)));
}

Result<std::unique_ptr<ByteStream>, std::string> TlsContext::handshake(std::unique_ptr<ByteStream> transport,
                                                                      const Endpoint& endpoint,
                                                                      Deadline deadline) const {
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(impl_->ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    return Err{"TLS: " + openssl_reason("out of memory")};
  }
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both from here
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = !numeric_host(endpoint.host);
  const bool pinned = named ? X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) == 1
                            : X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) == 1;
  if (!pinned) return Err{"TLS: cannot check certificates against the host '" + endpoint.host + "'"};
  if (named) SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
  auto stream = std::make_unique<TlsStream>(std::move(transport), std::move(ssl), in, out);
  TRY_VOID(stream->handshake(endpoint, deadline));
  return std::unique_ptr<ByteStream>(std::move(stream));
}

StreamOpener tls_opener(std::shared_ptr<const TlsContext> context) {
  return [context = std::move(context)](const Endpoint& endpoint, Deadline deadline,
                                         const Cancel* cancel) -> Result<std::unique_ptr<ByteStream>, std::string> {
    TRY(std::unique_ptr<ByteStream> tcp, connect_tcp(endpoint, deadline, cancel));
    return context->handshake(std::move(tcp), endpoint, deadline);
  };
}

}  // namespace kv::etcd
