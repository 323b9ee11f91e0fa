/*
 * Checks how the password is taken from a file, which error texts come back, and how tokens are
 * replaced and refused. The file cases write a real temporary file, run create() on it and delete
 * it. The password is then read back through the JSON of request_body(), as the class has no
 * getter for it.
 */
#include "etcd/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kv::etcd {
namespace {

std::string write_temp(const std::string& contents) {
  char name[] = "/tmp/kv-auth-test-XXXXXX";
  // mkstemp fills in the X's in place, so the name must be a writable array.
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the contents
  // before create() opens the file.
  std::ofstream(name, std::ios::binary) << contents;
  return name;
}

TEST(Authenticator, ReadsThePasswordFileWithoutItsLineBreak) {
  const struct {
    const char* contents;
    const char* password;
  } cases[] = {{"s3cret", "s3cret"}, {"s3cret\n", "s3cret"}, {"s3cret\r\n", "s3cret"}, {"two\nlines\n", "two\nlines"}};
  for (const auto& c : cases) {
    const std::string file = write_temp(c.contents);
    auto auth = Authenticator::create(Credentials{"app", "", file});
    // Removed before the assertion, which would leave the test early; create() has already read it
    // all.
    std::remove(file.c_str());
    ASSERT_TRUE(auth.ok()) << auth.error();
    const auto body = nlohmann::json::parse(auth.value()->request_body());
    EXPECT_EQ(body, (nlohmann::json{{"name", "app"}, {"password", c.password}})) << c.contents;
  }
}

TEST(Authenticator, NamesTheFileItCannotUse) {
  // The lone line break is stripped, so a file of one byte still counts as empty.
  const std::string empty = write_temp("\n");
  auto from_empty = Authenticator::create(Credentials{"app", "", empty});
  std::remove(empty.c_str());
  ASSERT_FALSE(from_empty.ok());
  EXPECT_EQ(from_empty.error(), "the password file '" + empty + "' is empty");
  auto missing = Authenticator::create(Credentials{"app", "", "/nonexistent/pw"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot read the password file '/nonexistent/pw': No such file or directory");
}

TEST(Authenticator, AReplacedTokenIsNotForgottenForAStaleOne) {
  auto auth = Authenticator::create(Credentials{"app", "pw", ""}).value();
  auth->set_token("old");
  auth->set_token("new");
  auth->forget("old");
  EXPECT_EQ(auth->token(), "new");
  auth->forget("new");
  EXPECT_EQ(auth->token(), "");
}

TEST(Authenticator, TellsRefusedTokensFromOtherRefusals) {
  EXPECT_TRUE(token_refused(16, "etcdserver: invalid auth token"));
  EXPECT_TRUE(token_refused(3, "etcdserver: revision of auth store is old"));
  // Same code as the case above; only the message tells them apart.
  EXPECT_FALSE(token_refused(3, "etcdserver: authentication failed, invalid user ID or password"));
  EXPECT_FALSE(token_refused(kPermissionDenied, "etcdserver: permission denied"));
}

}  // namespace
}  // namespace kv::etcd
