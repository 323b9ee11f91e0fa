/*
 * Splits an etcd open path into endpoints, prefix and options, and joins endpoints and prefix back
 * into the identity text. The parser checks the scheme, cuts the rest at the first '/' and the
 * tail at the first '?', then walks the hosts. The options go to parse_path_options last, so a bad
 * option is reported only when the hosts and prefix have passed.
 */
#include "etcd/url.h"

#include <charconv>

namespace kv::etcd {

namespace {
constexpr std::string_view kScheme = "etcd://";
constexpr std::string_view kTlsScheme = "etcds://";
}  // namespace

bool is_etcd_url(std::string_view path) {
  return path.substr(0, kScheme.size()) == kScheme || path.substr(0, kTlsScheme.size()) == kTlsScheme;
}

std::string EtcdUrl::identity() const {
  std::string out(kScheme);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i) out += ",";
    out += endpoints[i].text();
  }
  return out + "/" + prefix;
}

Result<EtcdUrl, std::string> parse_etcd_url(std::string_view path) {
  if (!is_etcd_url(path)) return Err{std::string("not an etcd:// path")};
  const bool tls = path.substr(0, kTlsScheme.size()) == kTlsScheme;
  std::string_view rest = path.substr(tls ? kTlsScheme.size() : kScheme.size());
  const size_t slash = rest.find('/');
  // Not echoed: what comes before an '@' would be a password.
  if (rest.substr(0, slash).find('@') != std::string_view::npos) {
    return Err{std::string("etcd path has credentials before its hosts: give them as the options user= and "
                           "password_file=")};
  }
  if (slash == std::string_view::npos) return Err{std::string("etcd path has no prefix: expected etcd://host:port/prefix")};
  std::string_view hosts = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  EtcdUrl url;
  url.tls = tls;
  std::string_view options;
  if (const size_t q = tail.find('?'); q != std::string_view::npos) {
    options = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  if (tail.empty()) return Err{std::string("etcd path has an empty prefix")};
  url.prefix = std::string(tail);
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    std::string_view one = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:2381"
    // gives "[::1]" and "2381".
    const size_t colon = one.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Err{"etcd endpoint '" + std::string(one) + "' is not host:port"};
    }
    std::string_view host = one.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port_text = one.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so "12x" parses as 12 and only the `end` test
    // refuses it; 70000 fits an unsigned and needs the range test.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return Err{"etcd endpoint '" + std::string(one) + "' has no valid port"};
    }
    url.endpoints.push_back(Endpoint{std::string(host), static_cast<uint16_t>(port)});
  }
  if (url.endpoints.empty()) return Err{std::string("etcd path names no endpoint")};
  TRY(PathOptions parsed, parse_path_options(options, tls));
  url.readonly = parsed.readonly;
  url.tls_files = std::move(parsed.tls);
  url.credentials = std::move(parsed.credentials);
  return url;
}

}  // namespace kv::etcd
