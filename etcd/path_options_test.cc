#include "etcd/path_options.h"

#include <gtest/gtest.h>

#include "etcd/url.h"

namespace kv::etcd {
namespace {

TEST(PathOptions, ReadsTlsFilesAndCredentials) {
  auto url = parse_etcd_url(
      "etcds://127.0.0.1:2379/app?ca=/c/ca.pem&cert=/c/client.pem&key=/c/my%20key.pem&user=app&"
      "password_file=/run/pw&mode=ro");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_TRUE(url->tls);
  EXPECT_TRUE(url->readonly);
  EXPECT_EQ(url->tls_files.ca, "/c/ca.pem");
  EXPECT_EQ(url->tls_files.cert, "/c/client.pem");
  EXPECT_EQ(url->tls_files.key, "/c/my key.pem");
  ASSERT_TRUE(url->credentials);
  EXPECT_EQ(url->credentials->user, "app");
  EXPECT_EQ(url->credentials->password_file, "/run/pw");
  // A password in the path, %-escapes decoded; the same database as
  // without TLS or credentials.
  auto inline_password = parse_etcd_url("etcds://127.0.0.1:2379/app?user=app&password=a%26b");
  ASSERT_TRUE(inline_password.ok());
  EXPECT_EQ(inline_password->credentials->password, "a&b");
  EXPECT_FALSE(parse_etcd_url("etcd://h:1/p")->tls);
  EXPECT_EQ(inline_password->identity(), parse_etcd_url("etcd://127.0.0.1:2379/app")->identity());
}

TEST(PathOptions, RefusesBadCombinationsSayingWhy) {
  const struct {
    const char* query;
    bool tls;
    const char* says;
  } cases[] = {
      {"ca=/x", false, "need an etcds:// path"},
      {"cert=/c.pem", true, "cert and key go together"},
      {"key=/k.pem", true, "cert and key go together"},
      {"user=u", true, "needs a password_file="},
      {"password_file=/p", true, "no user= option"},
      {"user=u&password=x&password_file=/p", true, "exclude each other"},
      {"ca=/a&ca=/b", true, "'ca' is given twice"},
      {"mode=rx", true, "must be ro or rw"},
      {"ca=", true, "'ca' is empty"},
      {"ca=/a%2", true, "malformed %-escape"},
      {"cafile=/a", true, "unknown etcd path option 'cafile'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_path_options(c.query, c.tls);
    ASSERT_FALSE(parsed.ok()) << c.query;
    EXPECT_NE(parsed.error().find(c.says), std::string::npos) << c.query << ": " << parsed.error();
  }
}

TEST(PathOptions, NoErrorRepeatsAPassword) {
  // An unencoded '&' splits the password; the pieces are not echoed.
  for (const char* query : {"user=u&password=s3cr&QQ", "user=u&password=s3cr&QQ=x", "password=s3cr&mode=bad&QQ"}) {
    auto parsed = parse_path_options(query, true);
    ASSERT_FALSE(parsed.ok()) << query;
    EXPECT_EQ(parsed.error().find("s3cr"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("QQ"), std::string::npos) << parsed.error();
  }
}

TEST(PathOptions, RedactsPasswordsWhereverThePathIsShown) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"etcds://h:1/p?user=u&password=s3cret&mode=ro", "etcds://h:1/p?user=u&password=***&mode=ro"},
      {"etcds://h:1/p?password=a&b&c&user=u", "etcds://h:1/p?password=***&user=u"},
      {"etcds://h:1/p?password=x&password=y", "etcds://h:1/p?password=***&password=***"},
      {"etcd://u:s3cret@h:1/p", "etcd://***@h:1/p"},
      {"etcds://h:1/p?user=u&password_file=/run/pw", "etcds://h:1/p?user=u&password_file=/run/pw"},
      {"etcd://h:1/p", "etcd://h:1/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_etcd_path(c.path), c.shown) << c.path;
}

}  // namespace
}  // namespace kv::etcd
