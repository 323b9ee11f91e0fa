// The etcd engine against a real three-member cluster on loopback, started
// for this test binary by scripts/etcd_cluster.js and stopped after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <limits>
#include <string>
#include <thread>

#include "etcd/cluster_test_support.h"
#include "etcd/engine.h"

namespace kv::etcd {
namespace {

class EtcdCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kv-etcd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    cluster_ = std::make_unique<kv::testing::TestCluster>(dir_);
    ASSERT_FALSE(cluster_->endpoints().empty());
    endpoints_ = cluster_->endpoints();
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static EtcdUrl url(const std::string& prefix) {
    static int n = 0;
    return parse_etcd_url("etcd://" + endpoints_ + "/" + prefix + std::to_string(::getpid()) + "-" +
                          std::to_string(++n))
        .value();
  }

  static inline std::unique_ptr<kv::testing::TestCluster> cluster_;
  static inline std::string dir_;
  static inline std::string endpoints_;
};

// Breaks the connection of the next write transaction (a txn with
// compares) once armed: either before the request leaves (the cluster never
// sees it) or right after it left (the cluster applies it, its answer is
// lost).
struct Breaker {
  enum class Mode { SwallowRequest, LoseAnswer };
  Mode mode = Mode::LoseAnswer;
  std::atomic<bool> armed{false};
};

class BreakingStream final : public ByteStream {
 public:
  BreakingStream(std::unique_ptr<ByteStream> inner, Breaker& b) : inner_(std::move(inner)), b_(b) {}
  Result<void, std::string> write_all(std::string_view bytes, Deadline deadline) override {
    const bool write_txn = bytes.find("/v3/kv/txn") != std::string_view::npos &&
                           bytes.find("\"compare\"") != std::string_view::npos;
    if (write_txn && b_.armed.exchange(false)) {
      broken_ = true;
      if (b_.mode == Breaker::Mode::SwallowRequest) return {};
    }
    return inner_->write_all(bytes, deadline);
  }
  Result<size_t, std::string> read_some(char* buf, size_t max, Deadline deadline) override {
    if (broken_) {
      // The cluster's answer arrives and is thrown away (a closed
      // connection before it would cancel the request in the gateway).
      if (b_.mode == Breaker::Mode::LoseAnswer) (void)inner_->read_some(buf, max, deadline);
      return size_t{0};
    }
    return inner_->read_some(buf, max, deadline);
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  Breaker& b_;
  bool broken_ = false;
};

std::unique_ptr<EtcdEngine> open_engine(const EtcdUrl& u, Breaker* breaker = nullptr,
                                        EngineRole role = EngineRole::Reader,
                                        std::shared_ptr<ChangeNotifier> notifier = ChangeNotifier::create()) {
  ClientOptions options;
  if (breaker) {
    options.open = [breaker](const Endpoint& e, Deadline d,
                             const Cancel* c) -> Result<std::unique_ptr<ByteStream>, std::string> {
      TRY(std::unique_ptr<ByteStream> tcp, connect_tcp(e, d, c));
      return std::unique_ptr<ByteStream>(new BreakingStream(std::move(tcp), *breaker));
    };
  }
  auto engine = EtcdEngine::open(u, std::move(notifier), role, std::move(options));
  EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().message());
  return engine.ok() ? std::move(engine).value() : nullptr;
}

AtomicWrite add_one(std::string_view key, std::optional<Versionstamp> check_versionstamp = std::nullopt,
                    bool check = false) {
  AtomicWrite w;
  if (check) w.checks.push_back(Check{key, check_versionstamp});
  w.mutations.push_back(Mutation{key, MutationSum{KvValueView{KvValueView::U64{1}}, {}, {}, false}, std::nullopt});
  return w;
}

// The value and versionstamp of `key`, as a read sees them.
std::optional<KvEntry> get(EtcdEngine& engine, std::string_view key) {
  const std::string end = std::string(key) + '\0';
  const ReadRange range{key, end, 1, false};
  auto read = engine.snapshot_read(std::span(&range, 1));
  EXPECT_TRUE(read.ok());
  if (!read.ok() || read->ranges[0].entries.empty()) return std::nullopt;
  return read->ranges[0].entries[0];
}

TEST_F(EtcdCluster, AWriteWhoseConnectionBreaksIsCommittedExactlyOnce) {
  for (const auto mode : {Breaker::Mode::SwallowRequest, Breaker::Mode::LoseAnswer}) {
    Breaker breaker;
    breaker.mode = mode;
    auto engine = open_engine(url("lost"), &breaker);
    ASSERT_TRUE(engine);
    breaker.armed = true;
    std::vector<AtomicWrite> writes = {add_one("n")};
    auto entries = engine->atomic_write_batched(writes);
    ASSERT_TRUE(entries[0].ok()) << entries[0].error().message();
    ASSERT_TRUE(entries[0].value());
    EXPECT_FALSE(breaker.armed);  // the break did happen

    // Applied once (a sum applied twice would read 2), under the
    // versionstamp the write was answered with.
    const auto entry = get(*engine, "n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::get<KvValue::U64>(entry->value.v).value, 1u);
    EXPECT_EQ(entry->versionstamp, *entries[0].value());
  }
}

TEST_F(EtcdCluster, AHandOutWhoseConnectionBreaksIsSettledAtOnce) {
  for (const auto mode : {Breaker::Mode::SwallowRequest, Breaker::Mode::LoseAnswer}) {
    Breaker breaker;
    breaker.mode = mode;
    auto engine = open_engine(url("handout"), &breaker);
    ASSERT_TRUE(engine);
    AtomicWrite w;
    w.enqueues.push_back(Enqueue{"job", UtcTimestamp{0}, {}, std::nullopt});
    std::vector<AtomicWrite> writes = {std::move(w)};
    ASSERT_TRUE(engine->atomic_write_batched(writes)[0].ok());
    breaker.armed = true;
    // Handed out by this very call, whatever became of the broken answer:
    // not left running until its lease lapses.
    auto batch = engine->queue_dequeue_batched(0, 1);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    EXPECT_FALSE(breaker.armed);  // the break did happen
    ASSERT_EQ(batch->messages.size(), 1u);
    EXPECT_EQ(batch->messages[0].payload, "job");
    // Exactly once: it is running here, and nothing else is due.
    auto again = engine->queue_dequeue_batched(0, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->messages.empty());
    EXPECT_TRUE(engine->queue_finish(batch->messages[0].id, true, 0).ok());
  }
}

TEST_F(EtcdCluster, ChecksSerializeAcrossOpensOnDifferentMembers) {
  EtcdUrl a = url("members");
  EtcdUrl b = a;
  std::rotate(b.endpoints.begin(), b.endpoints.begin() + 1, b.endpoints.end());
  auto first = open_engine(a);
  auto second = open_engine(b);
  ASSERT_TRUE(first && second);

  // Both try to create the key; only the first succeeds, the second sees
  // its commit and fails its check.
  std::vector<AtomicWrite> create = {add_one("k", std::nullopt, true)};
  auto made = first->atomic_write_batched(create);
  ASSERT_TRUE(made[0].ok() && made[0].value());
  auto refused = second->atomic_write_batched(create);
  ASSERT_TRUE(refused[0].ok());
  EXPECT_FALSE(refused[0].value());

  // Guarded by the versionstamp it read, the second then commits after it.
  std::vector<AtomicWrite> next = {add_one("k", *made[0].value(), true)};
  auto bumped = second->atomic_write_batched(next);
  ASSERT_TRUE(bumped[0].ok() && bumped[0].value());
  EXPECT_GT(*bumped[0].value(), *made[0].value());
  EXPECT_EQ(std::get<KvValue::U64>(get(*first, "k")->value.v).value, 2u);
}

// Waits until `done` holds; the bound is far above what a loaded machine
// needs and only keeps a broken feed from hanging the run.
template <class Done>
void eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never happened";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(EtcdCluster, TheChangeFeedBringsAnotherMembersCommitsAndEnqueues) {
  EtcdUrl here = url("feed");
  EtcdUrl there = here;
  std::rotate(there.endpoints.begin(), there.endpoints.begin() + 2, there.endpoints.end());
  auto notifier = ChangeNotifier::create();
  auto watching = open_engine(here, nullptr, EngineRole::Primary, notifier);
  auto writing = open_engine(there);
  ASSERT_TRUE(watching && writing);
  KeySubscription sub = notifier->subscribe("k");  // the feed speaks up only while watched
  KeySubscription other = notifier->subscribe("other");

  // The changed key's cell rises to the commit's versionstamp; no other
  // key's watches are woken.
  const uint64_t before = notifier->external_commits().epoch();
  std::vector<AtomicWrite> write = {add_one("k")};
  const auto committed = writing->atomic_write_batched(write);
  ASSERT_TRUE(committed[0].ok() && committed[0].value());
  ASSERT_NO_FATAL_FAILURE(eventually([&] { return sub.has_changed(); }));
  EXPECT_EQ(sub.mark_seen(), *committed[0].value());
  EXPECT_FALSE(other.has_changed());
  EXPECT_EQ(notifier->external_commits().epoch(), before);

  std::atomic<bool> woken{false};
  const auto waiting = notifier->dequeue_signal().wait([&] { woken = true; });
  if (waiting == 0) woken = true;  // a wake-up was already stored
  AtomicWrite enqueue;
  enqueue.enqueues.push_back(Enqueue{"payload", UtcTimestamp{0}, {}, std::nullopt});
  std::vector<AtomicWrite> enqueues = {enqueue};
  ASSERT_TRUE(writing->atomic_write_batched(enqueues)[0].ok());
  ASSERT_NO_FATAL_FAILURE(eventually([&] { return woken.load(); }));

  // The message is there for the watching side to take.
  auto taken = watching->queue_dequeue_batched(std::numeric_limits<int64_t>::max() - 1, 10);
  ASSERT_TRUE(taken.ok());
  ASSERT_EQ(taken->messages.size(), 1u);
  EXPECT_EQ(taken->messages[0].payload, "payload");
}

TEST_F(EtcdCluster, StatsCountEntriesDueAndRunningMessagesAtTheCurrentVersion) {
  auto engine = open_engine(url("stats"));
  ASSERT_TRUE(engine);
  AtomicWrite w = add_one("a");
  w.mutations.push_back(Mutation{"b", MutationDelete{}, std::nullopt});
  w.mutations.push_back(Mutation{"c", MutationSet{KvValueView{KvValueView::Raw{"x"}}}, std::nullopt});
  for (const int64_t due : {1000, 2000, 5000}) w.enqueues.push_back(Enqueue{"m", UtcTimestamp{due}, {}, std::nullopt});
  std::vector<AtomicWrite> writes = {w};
  const auto committed = engine->atomic_write_batched(writes);
  ASSERT_TRUE(committed[0].ok() && committed[0].value());
  ASSERT_TRUE(engine->queue_dequeue_batched(1500, 10).ok());  // takes the message due at 1000

  auto s = engine->stats(2000);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->entries, 2);
  EXPECT_EQ(s->queue_due, 1);  // due at 2000; the one at 5000 is not due yet
  EXPECT_EQ(s->queue_running, 1);
  EXPECT_EQ(s->file_bytes, 0);
  EXPECT_EQ(s->versionstamp, *committed[0].value());
}

TEST_F(EtcdCluster, AnUnreachableClusterIsAnErrorNamingItsMembers) {
  auto u = parse_etcd_url("etcd://127.0.0.1:1,127.0.0.1:2/p").value();
  auto engine = EtcdEngine::open(u, ChangeNotifier::create(), EngineRole::Primary);
  ASSERT_FALSE(engine.ok());
  EXPECT_NE(engine.error().message().find("etcd cluster unreachable (127.0.0.1:1, 127.0.0.1:2)"), std::string::npos)
      << engine.error().message();
}

}  // namespace
}  // namespace kv::etcd
