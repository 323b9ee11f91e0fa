#include "etcd/path_options.h"

#include <array>
#include <vector>

namespace kv::etcd {

namespace {

constexpr std::array<std::string_view, 7> kKnown = {"mode", "ca", "cert", "key", "user", "password",
                                                    "password_file"};
constexpr std::string_view kMask = "***";

bool known(std::string_view name) {
  for (std::string_view k : kKnown) {
    if (k == name) return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Where the value of the option starting at `at` ends: at the next '&'
// that begins a known option, so that a password holding a raw '&' is
// masked whole.
size_t value_end(std::string_view query, size_t from) {
  for (size_t amp = query.find('&', from); amp != std::string_view::npos; amp = query.find('&', amp + 1)) {
    const std::string_view next = query.substr(amp + 1);
    const size_t eq = next.find('=');
    if (eq != std::string_view::npos && known(next.substr(0, eq))) return amp;
  }
  return query.size();
}

}  // namespace

Result<PathOptions, std::string> parse_path_options(std::string_view query, bool tls) {
  // A password may hold an unencoded '&', which splits it into pieces that
  // look like options: then no piece of the query is echoed.
  const bool has_password = query.find("password=") != std::string_view::npos;
  PathOptions out;
  std::vector<std::string_view> seen;
  std::string cert, key, user, password, password_file;
  bool has_user = false, has_password_text = false, has_password_file = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view option = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (option.empty()) continue;
    const size_t eq = option.find('=');
    const std::string_view name = option.substr(0, eq);
    if (eq == std::string_view::npos || !known(name)) {
      if (has_password) {
        return Err{std::string("unknown etcd path option (not repeated: the path holds a password; an '&' in a password "
                               "is written %26)")};
      }
      return Err{"unknown etcd path option '" + std::string(name) +
                 "' (known: mode, ca, cert, key, user, password, password_file)"};
    }
    for (std::string_view s : seen) {
      if (s == name) return Err{"etcd path option '" + std::string(name) + "' is given twice"};
    }
    seen.push_back(name);
    auto value = percent_decode(option.substr(eq + 1));
    if (!value) return Err{"etcd path option '" + std::string(name) + "' has a malformed %-escape"};
    if (name == "mode") {
      if (*value == "ro") {
        out.readonly = true;
      } else if (*value != "rw") {
        return Err{"etcd path option 'mode' must be ro or rw, not '" + *value + "'"};
      }
      continue;
    }
    if (value->empty()) return Err{"etcd path option '" + std::string(name) + "' is empty"};
    if (name == "ca") {
      out.tls.ca = std::move(*value);
    } else if (name == "cert") {
      out.tls.cert = std::move(*value);
    } else if (name == "key") {
      out.tls.key = std::move(*value);
    } else if (name == "user") {
      user = std::move(*value);
      has_user = true;
    } else if (name == "password") {
      password = std::move(*value);
      has_password_text = true;
    } else {
      password_file = std::move(*value);
      has_password_file = true;
    }
  }
  const bool any_tls = !out.tls.ca.empty() || !out.tls.cert.empty() || !out.tls.key.empty();
  if (any_tls && !tls) return Err{std::string("etcd path options ca, cert and key need an etcds:// path")};
  if (out.tls.cert.empty() != out.tls.key.empty()) {
    return Err{std::string("etcd path options cert and key go together: a client certificate needs its key")};
  }
  if (has_password_text && has_password_file) {
    return Err{std::string("etcd path options password and password_file exclude each other")};
  }
  if ((has_password_text || has_password_file) && !has_user) {
    return Err{std::string("etcd path has a password but no user= option")};
  }
  if (has_user && !has_password_text && !has_password_file) {
    return Err{"etcd user '" + user + "' needs a password_file= (or password=) option"};
  }
  if (has_user) out.credentials = Credentials{std::move(user), std::move(password), std::move(password_file)};
  return out;
}

std::string redact_etcd_path(std::string_view path) {
  std::string out;
  // Credentials written before the hosts (scheme://user:secret@host).
  if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    const size_t hosts = scheme + 3;
    const size_t slash = path.find_first_of("/?", hosts);
    const std::string_view authority = path.substr(hosts, slash == std::string_view::npos ? slash : slash - hosts);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(path.substr(0, hosts)).append(kMask).append(authority.substr(at));
      path = path.substr(hosts + authority.size());
    }
  }
  const size_t q = path.find('?');
  if (q == std::string_view::npos) return out.append(path);
  out.append(path.substr(0, q + 1));
  const std::string_view query = path.substr(q + 1);
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view option = query.substr(pos, amp - pos);
    if (option.substr(0, 9) == "password=") {
      out.append("password=").append(kMask);
      amp = value_end(query, pos + 9);
    } else {
      out.append(option);
    }
    if (amp < query.size()) out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace kv::etcd
