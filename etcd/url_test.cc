/*
 * Runs the path parser on one path that uses every part and on a table of malformed ones. The
 * table matches only a fragment of each error, so the wording around it may change.
 */
#include "etcd/url.h"

#include <gtest/gtest.h>

namespace kv::etcd {
namespace {

TEST(EtcdUrl, ReadsEndpointsPrefixAndMode) {
  auto url = parse_etcd_url("etcd://127.0.0.1:2379,localhost:2380,[::1]:2381/app/one?mode=ro");
  ASSERT_TRUE(url.ok()) << url.error();
  ASSERT_EQ(url->endpoints.size(), 3u);
  EXPECT_EQ(url->endpoints[0].text(), "127.0.0.1:2379");
  EXPECT_EQ(url->endpoints[1].text(), "localhost:2380");
  // The brackets must be gone from the stored host, which is why this one compares `host` and not
  // text().
  EXPECT_EQ(url->endpoints[2].host, "::1");
  EXPECT_EQ(url->prefix, "app/one");
  EXPECT_TRUE(url->readonly);
  // The mode is not part of which database it is.
  EXPECT_EQ(url->identity(), parse_etcd_url("etcd://127.0.0.1:2379,localhost:2380,[::1]:2381/app/one")->identity());
  EXPECT_FALSE(parse_etcd_url("etcd://h:1/p?mode=rw")->readonly);
}

TEST(EtcdUrl, RefusesMalformedPathsSayingWhy) {
  const struct {
    const char* path;
    const char* says;
  } cases[] = {
      {"etcd://127.0.0.1:2379", "no prefix"},
      {"etcd://127.0.0.1:2379/", "empty prefix"},
      {"etcd://127.0.0.1/p", "is not host:port"},
      {"etcd://h:0/p", "no valid port"},
      {"etcd://h:70000/p", "no valid port"},
      {"etcd://h:12x/p", "no valid port"},
      {"etcd:///p", "names no endpoint"},
      {"etcd://h:1/p?mode=ro&verbose=1", "unknown etcd path option 'verbose'"},
      {"etcd://u:secret@h:1/p", "credentials before its hosts"},
      {"file:/tmp/x", "not an etcd:// path"},
  };
  for (const auto& c : cases) {
    auto url = parse_etcd_url(c.path);
    // A path that parses by mistake ends the test here, because the next line needs an error to
    // read; a wrong message is only recorded and the loop goes on.
    ASSERT_FALSE(url.ok()) << c.path;
    EXPECT_NE(url.error().find(c.says), std::string::npos) << c.path << ": " << url.error();
  }
}

}  // namespace
}  // namespace kv::etcd
