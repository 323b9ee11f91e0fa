// open_database over real SQLite files and a real three-member etcd cluster
// on loopback (started by scripts/etcd_cluster.js for this binary).

#include "open/open_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "etcd/cluster_test_support.h"
#include "service/maintenance.h"

namespace kv {
namespace {

WriteAnswer write_one(const KvDatabase& db, std::string_view key) {
  AtomicWrite w;
  w.mutations.push_back(Mutation{key, MutationSet{KvValueView{KvValueView::Raw{"v"}}}, std::nullopt});
  std::promise<WriteAnswer> p;
  auto f = p.get_future();
  db.atomic_write(std::move(w), [&p](WriteAnswer a) { p.set_value(std::move(a)); });
  return f.get();
}

// Opens `path`, commits one write through the primary, closes (which
// joins every worker, so each has decided whether to run maintenance by
// then), and answers how many maintenance loops the open started.
uint64_t maintenance_loops_of_one_open(const std::string& path) {
  const uint64_t before = Maintenance::TEST_started_count();
  auto opened = open_database(path, {});
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
  if (!opened.ok()) return 0;
  auto written = write_one(opened->db, "k");
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message());
  EXPECT_TRUE(opened->db.close().ok());
  return Maintenance::TEST_started_count() - before;
}

class OpenDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kv-open-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The cluster's client endpoints, the cluster started on first use.
  static const std::string& endpoints() {
    if (!cluster_) cluster_ = std::make_unique<testing::TestCluster>(dir_ + "/etcd");
    return cluster_->endpoints();
  }

  static inline std::string dir_;
  static inline std::unique_ptr<testing::TestCluster> cluster_;
};

TEST_F(OpenDatabase, OneOpenRunsOneMaintenanceLoopWhateverItsReaders) {
  // etcd readers may write, SQLite readers may not: either way only the
  // primary keeps the database.
  EXPECT_EQ(maintenance_loops_of_one_open(dir_ + "/one.db"), 1u);
  ASSERT_FALSE(endpoints().empty());
  EXPECT_EQ(maintenance_loops_of_one_open("etcd://" + endpoints() + "/open-test-" + std::to_string(::getpid())), 1u);
}

TEST_F(OpenDatabase, OpensOfOneFileShareANotifierAndMemoryDatabasesDoNot) {
  const std::string file = dir_ + "/shared.db";
  auto a = open_database(file, {});
  auto b = open_database("file:" + file, {});
  auto m1 = open_database(":memory:", {});
  auto m2 = open_database(":memory:", {});
  ASSERT_TRUE(a.ok() && b.ok() && m1.ok() && m2.ok());
  EXPECT_EQ(a->engine, EngineKind::Sqlite);
  EXPECT_EQ(a->file_name, std::optional<std::string>(std::filesystem::weakly_canonical(file).string()));
  EXPECT_EQ(a->db.notifier(), b->db.notifier());
  EXPECT_EQ(m1->file_name, std::optional<std::string>(""));
  EXPECT_NE(m1->db.notifier(), m2->db.notifier());
  for (auto* o : {&a, &b, &m1, &m2}) EXPECT_TRUE((*o)->db.close().ok());
}

TEST_F(OpenDatabase, PathsThatCannotOpen) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "nul byte found in provided data at position: 1"},
      {"/nonexistent/dir/x.db", "unable to open database file: /nonexistent/dir/x.db"},
  };
  for (const Case& c : cases) {
    auto opened = open_database(c.path, {});
    ASSERT_FALSE(opened.ok()) << c.message;
    EXPECT_EQ(opened.error().message(), c.message);
  }
  EXPECT_EQ(describe_path("etcd://u:secret@127.0.0.1:1/p").engine, EngineKind::Etcd);
  EXPECT_EQ(describe_path("etcd://u:secret@127.0.0.1:1/p").shown.find("secret"), std::string::npos);
  EXPECT_EQ(describe_path("/tmp/x.db").engine, EngineKind::Sqlite);
}

}  // namespace
}  // namespace kv
