// Injected I/O errors and a full disk. Each scenario runs once to count its
// file operations, then once per fault: operation N failing (once, or from
// N on) with an SQLITE_IOERR_* code, or every write from the N-th on with
// SQLITE_FULL. Through the database service, as the binding calls it:
// no crash, no hang (every answer comes within a bound), the storage
// error's text reaches the caller, nothing half-committed, and once the
// fault is gone the service (or a new open) works and integrity_check is ok.
//
// KV_SEED (picks the sample of faults when the scale is below 1), KV_SCALE
// (below 1: that share of the faults; 1: every fault of every scenario; n
// above 1: every fault, n times over, for timing-dependent faults of the
// worker thread), KV_TIME_LIMIT_S.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "service/kv_database.h"
#include "proto/time.h"
#include "sqlite/queue.h"
#include "test/reliability/fault_vfs.h"
#include "test/reliability/harness.h"

namespace kv::reliability {
namespace {

namespace fs = std::filesystem;

constexpr auto kAnswerBound = std::chrono::seconds(30);

Tally tally;
uint64_t g_failed_but_durable = 0;  // writes reported failed and found committed

// Waits for a continuation's answer; a missing answer is a hang, which
// ends the run (the service cannot be trusted any further).
template <class T>
T await(std::future<T>& f, const std::string& what) {
  if (f.wait_for(kAnswerBound) != std::future_status::ready) {
    tally.record(false, what + ": no answer within 30 s");
    std::exit(tally.finish());
  }
  return f.get();
}

WriteAnswer write(const KvDatabase& db, AtomicWrite w, const std::string& what) {
  auto p = std::make_shared<std::promise<WriteAnswer>>();
  auto f = p->get_future();
  db.atomic_write(std::move(w), [p](WriteAnswer a) { p->set_value(std::move(a)); });
  return await(f, what);
}

Result<SnapshotReadResult, StorageError> read_key(const KvDatabase& db, std::string_view key,
                                                        const std::string& what) {
  auto p = std::make_shared<std::promise<Result<SnapshotReadResult, StorageError>>>();
  auto f = p->get_future();
  db.snapshot_read(std::vector<ReadRange>{ReadRange{key, "\xff", 1, false}},
                   [p](auto r) { p->set_value(std::move(r)); });
  return await(f, what);
}

// The texts SQLite gives the injected codes.
const std::set<std::string> kExpectedTexts = {"disk I/O error", "database or disk is full"};

// "" when `e` is the injected failure as SQLite reports it.
std::string check_error(const StorageError& e) {
  if (e.kind() != StorageError::Kind::EngineError) return "not an SQLite error: " + e.message();
  if (!kExpectedTexts.contains(e.message())) return "unexpected text: " + e.message();
  const int primary = e.engine_code().value_or(0) & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_FULL) {
    return "unexpected code " + std::to_string(e.engine_code().value_or(0));
  }
  return "";
}

// Standard error goes to a file while a case runs, so the worker's report
// can be read back.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_;
};

// What the worker's report may be: the failed operation's prefix and the
// injected failure's text.
bool is_fatal_report(const std::string& line) {
  static const char* kPrefixes[] = {"KV queue cleanup failed: ", "KV queue running keepalive failed: ",
                                    "KV queue dequeue failed: ", "KV queue_next_ready failed: ",
                                    "KV collect expired failed: "};
  for (const char* prefix : kPrefixes) {
    for (const std::string& text : kExpectedTexts) {
      if (line == prefix + text + "\n") return true;
    }
  }
  return false;
}

// The capture of the case running now (the worker's report of a fatal
// maintenance failure lands there).
StderrCapture* g_capture = nullptr;

// "" when what the workers wrote to standard error is nothing, or one
// fatal maintenance report.
std::string check_reports() {
  const std::string text = g_capture ? g_capture->text() : "";
  return text.empty() || is_fatal_report(text) ? "" : "standard error: \"" + text + "\"";
}

struct FaultCase {
  FaultVfs::Fault fault;
  std::string describe() const {
    return std::string(fault.disk_full ? "full disk from write " : "I/O error at operation ") +
           std::to_string(fault.at) + (fault.persistent ? " on" : " once");
  }
};

// A scenario: `setup` prepares the file (no fault), `action` runs under the
// fault and says what it saw, `verify` checks the file afterwards (no
// fault). Each returns "" or what is wrong.
struct Scenario {
  std::string name;
  std::function<std::string(const std::string& db)> setup;
  std::function<std::string(const std::string& db, bool& failed)> action;
  std::function<std::string(const std::string& db, bool failed)> verify;
};

std::string integrity(const std::string& path) {
  PlainDb db(path);
  if (!db.error().empty()) return "cannot open: " + db.error();
  const std::string r = query(db.get(), "pragma integrity_check");
  return r == "ok" ? "" : "integrity_check: " + r;
}

// ---- open and migration of a new file ----

Scenario open_scenario() {
  Scenario s;
  s.name = "open and migration";
  s.setup = [](const std::string&) { return std::string(); };
  s.action = [](const std::string& path, bool& failed) -> std::string {
    auto db = KvDatabase::create(fault_vfs_uri(path), kOpenFlags, ChangeNotifier::create(), {1});
    failed = !db.ok();
    if (!db.ok()) {
      return check_error(db.error());
    }
    (void)db.value().close();
    return "";
  };
  s.verify = [](const std::string& path, bool) -> std::string {
    if (auto bad = integrity(path); !bad.empty()) return bad;
    {
      PlainDb db(path);
      const std::string tables = query(db.get(), "select count(*) from sqlite_master where type = 'table'");
      if (tables != "0" && tables != "5") return "partial schema: " + tables + " tables";
      if (tables == "5" && query(db.get(), "select version from migration_state") != "3") {
        return "schema version not 3";
      }
    }
    auto db = KvDatabase::create(path, kOpenFlags, ChangeNotifier::create(), {1});
    if (!db.ok()) return "reopen failed: " + db.error().message();
    (void)db.value().close();
    PlainDb check(path);
    if (query(check.get(), "select version from migration_state") != "3") return "not migrated on reopen";
    return "";
  };
  return s;
}

// ---- a write with an enqueue on an open database ----

// REQUIRES: `t` outlives the write (the harness passes literals).
AtomicWrite token_write(std::string_view t) {
  AtomicWrite w;
  w.mutations.push_back(Mutation{"a", MutationSet{KvValueView{KvValueView::Raw{t}}}, std::nullopt});
  w.mutations.push_back(Mutation{"b", MutationSet{KvValueView{KvValueView::Raw{t}}}, std::nullopt});
  w.mutations.push_back(
      Mutation{"count", MutationSum{KvValueView{KvValueView::U64{1}}, {}, {}, false}, std::nullopt});
  w.enqueues.push_back(Enqueue{t, UtcTimestamp{1}, {"a"}, std::nullopt});
  return w;
}

// The state left by token writes: "a|b|count|queue rows".
std::string token_state(const std::string& path) {
  PlainDb db(path);
  return query(db.get(), "select coalesce((select v from kv where k = cast('a' as blob)), '-') || '|' || "
                         "coalesce((select v from kv where k = cast('b' as blob)), '-') || '|' || "
                         "coalesce((select hex(v) from kv where k = cast('count' as blob)), '-') || '|' || "
                         "(select count(*) from queue)");
}

Scenario write_scenario() {
  Scenario s;
  s.name = "write with an enqueue";
  s.setup = [](const std::string& path) -> std::string {
    auto db = KvDatabase::create(path, kOpenFlags, ChangeNotifier::create(), {1});
    if (!db.ok()) return "setup open: " + db.error().message();
    auto a = write(db.value(), token_write("t0"), "setup write");
    (void)db.value().close();
    return a.ok() && a.value() ? "" : "setup write failed";
  };
  s.action = [](const std::string& path, bool& failed) -> std::string {
    auto db = KvDatabase::create(fault_vfs_uri(path), kOpenFlags, ChangeNotifier::create(), {1});
    std::string bad;
    if (!db.ok()) {
      // The fault hit the open of the existing file: open it again without.
      failed = true;
      bad = check_error(db.error());
      FaultVfs::instance().disarm_fault();
      db = KvDatabase::create(fault_vfs_uri(path), kOpenFlags, ChangeNotifier::create(), {1});
      if (!db.ok()) return "open after the fault failed: " + db.error().message();
    } else {
      auto answer = write(db.value(), token_write("t1"), "write under fault");
      failed = !answer.ok();
      if (!answer.ok() && answer.error().kind() == StorageError::Kind::DatabaseClosed) {
        // The fault hit the start-up maintenance, which ended the worker:
        // its report must be on standard error. Open again without the
        // fault.
        const std::string text = g_capture ? g_capture->text() : "";
        if (!is_fatal_report(text)) bad = "closed without a maintenance report: \"" + text + "\"";
        FaultVfs::instance().disarm_fault();
        (void)db.value().close();
        db = KvDatabase::create(fault_vfs_uri(path), kOpenFlags, ChangeNotifier::create(), {1});
        if (!db.ok()) return "open after the fault failed: " + db.error().message();
      } else if (!answer.ok()) {
        bad = check_error(answer.error());
      } else if (!answer.value()) {
        bad = "a write without checks reported a failed check";
      }
    }
    // With the fault gone the same service works again: a read, a write.
    FaultVfs::instance().disarm_fault();
    auto r = read_key(db.value(), "a", "read after fault");
    if (bad.empty() && !r.ok()) bad = "read after the fault failed: " + r.error().message();
    auto again = write(db.value(), token_write("t2"), "write after fault");
    if (bad.empty() && (!again.ok() || !again.value())) {
      bad = "write after the fault failed: " + (again.ok() ? "check" : again.error().message());
    }
    (void)db.value().close();
    return bad;
  };
  s.verify = [](const std::string& path, bool failed) -> std::string {
    if (auto bad = integrity(path); !bad.empty()) return bad;
    // t0 then t2 committed, t1 in between wholly or not at all.
    const std::string state = token_state(path);
    if (state != "t2|t2|0300000000000000|3" && state != "t2|t2|0200000000000000|2") {
      return "state " + state;
    }
    if (!failed && state != "t2|t2|0300000000000000|3") return "acknowledged write lost: " + state;
    // A commit whose flush failed after its last frame was written may
    // still be found whole on reopen: reported failed, yet durable.
    if (failed && state == "t2|t2|0300000000000000|3") ++g_failed_but_durable;
    return "";
  };
  return s;
}

// ---- queue and expiry operations on the primary's backend ----

// A writable primary backend on `path` (the fault VFS's URI or a plain
// path); an open failure is returned as the error.
Result<std::unique_ptr<SqliteBackend>, StorageError> open_primary(const std::string& path) {
  TRY(Connection conn, open_connection(path, kOpenFlags));
  return SqliteBackend::create(std::move(conn), ChangeNotifier::create(), EngineRole::Primary);
}

// Opens through the fault VFS; when the fault hits the open, checks its
// error and opens again without the fault.
std::unique_ptr<SqliteBackend> open_under_fault(const std::string& path, bool& failed, std::string& bad) {
  auto backend = open_primary(fault_vfs_uri(path));
  if (backend.ok()) return std::move(backend).value();
  failed = true;
  bad = check_error(backend.error());
  FaultVfs::instance().disarm_fault();
  backend = open_primary(fault_vfs_uri(path));
  if (!backend.ok()) {
    bad = "open after the fault failed: " + backend.error().message();
    return nullptr;
  }
  return std::move(backend).value();
}

int64_t count(sqlite3* db, const char* table) {
  return std::stoll(query(db, std::string("select count(*) from ") + table));
}

// One due message is handed out and finished (`success`: done; otherwise
// put back along its schedule). Whatever fails, the message is in exactly
// one of `queue` and `queue_running` until a finish succeeds, and after
// the fault the hand-out and finish complete.
Scenario dequeue_scenario(bool success) {
  Scenario s;
  s.name = std::string("dequeue and finish (") + (success ? "success" : "failure") + ")";
  s.setup = [](const std::string& path) -> std::string {
    auto backend = open_primary(path);
    if (!backend.ok()) return "setup open: " + backend.error().message();
    AtomicWrite w;
    w.enqueues.push_back(Enqueue{"payload", UtcTimestamp{1}, {"fallback"}, std::vector<uint32_t>{1000}});
    auto entries = backend.value()->atomic_write_batched(std::span<const AtomicWrite>(&w, 1));
    return entries[0].ok() && entries[0].value() ? "" : "setup enqueue failed";
  };
  s.action = [success](const std::string& path, bool& failed) -> std::string {
    std::string bad;
    auto backend = open_under_fault(path, failed, bad);
    if (!backend) return bad;
    sqlite3* db = backend->db();
    const int64_t now = utc_now().ms;
    bool dequeued = false, finished = false;
    std::string id;
    auto out = backend->queue_dequeue_batched(now, 1);
    if (!out.ok()) {
      failed = true;
      if (bad.empty()) bad = check_error(out.error());
    } else if (!out->messages.empty()) {
      dequeued = true;
      id = out->messages.front().id;
      auto done = backend->queue_finish(id, success, now);
      if (!done.ok()) {
        failed = true;
        if (bad.empty()) bad = check_error(done.error());
      } else {
        finished = true;
      }
    } else if (bad.empty()) {
      bad = "the due message was not handed out";
    }
    FaultVfs::instance().disarm_fault();
    // Nothing half done: the message sits in exactly one table, or is gone
    // after a successful finish.
    const int64_t queued = count(db, "queue"), running = count(db, "queue_running");
    const int64_t expected = finished && success ? 0 : 1;
    if (bad.empty() && queued + running != expected) {
      bad = "after the fault: " + std::to_string(queued) + " queued, " + std::to_string(running) + " running";
    }
    if (bad.empty() && dequeued && !finished && queued != 0) bad = "a handed-out message is queued again";
    // With the fault gone, complete the hand-out and the finish.
    if (!finished) {
      if (queued == 1) {
        auto again = backend->queue_dequeue_batched(now, 1);
        if (!again.ok() || again->messages.empty()) return bad.empty() ? "dequeue after the fault failed" : bad;
        id = again->messages.front().id;
      } else {
        id = query(db, "select id from queue_running");
      }
      backend->running_leases().emplace(id, std::stoll(query(db, "select deadline from queue_running")));
      auto done = backend->queue_finish(id, success, now);
      if (!done.ok()) return bad.empty() ? "finish after the fault: " + done.error().message() : bad;
    }
    return bad;
  };
  s.verify = [success](const std::string& path, bool) -> std::string {
    if (auto bad = integrity(path); !bad.empty()) return bad;
    PlainDb db(path);
    const std::string state = std::to_string(count(db.get(), "queue")) + " queued, " +
                              std::to_string(count(db.get(), "queue_running")) + " running";
    // A failed delivery goes back with its one retry delay (the requeue
    // may also have run twice: once unacknowledged, once after the fault).
    if (state != (success ? "0 queued, 0 running" : "1 queued, 0 running")) return "end state " + state;
    if (!success && query(db.get(), "select count(*) from kv") != "0") return "given up too early";
    return "";
  };
  return s;
}

// Two expired keys are removed in one run: both or neither, the data
// version raised by exactly 1 in all; a key without expiry and one
// expiring later stay.
Scenario expiry_scenario() {
  Scenario s;
  s.name = "expiry run";
  s.setup = [](const std::string& path) -> std::string {
    auto backend = open_primary(path);
    if (!backend.ok()) return "setup open: " + backend.error().message();
    AtomicWrite w;
    const KvValueView v{KvValueView::Raw{"x"}};
    w.mutations.push_back(Mutation{"e1", MutationSet{v}, UtcTimestamp{1}});
    w.mutations.push_back(Mutation{"e2", MutationSet{v}, UtcTimestamp{2}});
    w.mutations.push_back(Mutation{"keep", MutationSet{v}, std::nullopt});
    w.mutations.push_back(Mutation{"later", MutationSet{v}, UtcTimestamp{INT64_MAX / 2}});
    auto entries = backend.value()->atomic_write_batched(std::span<const AtomicWrite>(&w, 1));
    return entries[0].ok() && entries[0].value() ? "" : "setup write failed";
  };
  s.action = [](const std::string& path, bool& failed) -> std::string {
    std::string bad;
    auto backend = open_under_fault(path, failed, bad);
    if (!backend) return bad;
    sqlite3* db = backend->db();
    auto next = backend->collect_expired(utc_now().ms);
    if (!next.ok()) {
      failed = true;
      if (bad.empty()) bad = check_error(next.error());
    } else if (bad.empty() && next.value() != INT64_MAX / 2) {
      bad = "wrong next expiry";
    }
    FaultVfs::instance().disarm_fault();
    const std::string keys = query(db, "select group_concat(cast(k as text)) from (select k from kv order by k)");
    if (bad.empty() && keys != "e1,e2,keep,later" && keys != "keep,later") bad = "after the fault: keys " + keys;
    auto again = backend->collect_expired(utc_now().ms);
    if (!again.ok() && bad.empty()) bad = "expiry after the fault: " + again.error().message();
    return bad;
  };
  s.verify = [](const std::string& path, bool) -> std::string {
    if (auto bad = integrity(path); !bad.empty()) return bad;
    PlainDb db(path);
    const std::string keys =
        query(db.get(), "select group_concat(cast(k as text)) from (select k from kv order by k)");
    if (keys != "keep,later") return "keys " + keys;
    const std::string raised =
        query(db.get(), "select (select version from data_version) - (select max(version) from kv)");
    if (raised != "1") return "data version raised by " + raised + " for the removal";
    return "";
  };
  return s;
}

struct Counts {
  uint64_t cases = 0, failed_calls = 0;
};

void run_scenario(const Scenario& sc, const Settings& settings, const TempDir& root,
                  std::map<std::string, Counts>& counts) {
  FaultVfs& vfs = FaultVfs::instance();
  std::mt19937_64 rng(settings.seed ^ std::hash<std::string>{}(sc.name));
  for (const bool disk_full : {false, true}) {
    // Count the scenario's operations of the kinds the fault counts.
    const std::string probe = root.file("probe.db");
    fs::remove(probe);
    fs::remove(probe + "-wal");
    fs::remove(probe + "-shm");
    if (auto bad = sc.setup(probe); !bad.empty()) {
      tally.record(false, sc.name + ": " + bad);
      return;
    }
    vfs.reset();
    FaultVfs::Fault measure;
    measure.at = UINT64_MAX;
    measure.disk_full = disk_full;
    vfs.arm_fault(measure);
    bool failed = false;
    {
      StderrCapture capture(root.file("stderr.txt"));
      (void)sc.action(probe, failed);
    }
    const uint64_t total = vfs.fault_ops();
    vfs.reset();

    for (uint64_t n = 1; n <= total + 1 && !past(settings); ++n) {
      for (const bool persistent : {false, true}) {
        if (settings.scale < 1 && std::uniform_real_distribution<>(0, 1)(rng) > settings.scale) continue;
        FaultCase fc;
        fc.fault.at = n;
        fc.fault.persistent = persistent;
        fc.fault.disk_full = disk_full;
        const std::string path = root.file("case.db");
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
        std::string bad = sc.setup(path);
        if (bad.empty()) {
          StderrCapture capture(root.file("stderr.txt"));
          g_capture = &capture;
          vfs.reset();
          vfs.arm_fault(fc.fault);
          failed = false;
          bad = sc.action(path, failed);
          vfs.reset();
          if (bad.empty()) bad = check_reports();
          g_capture = nullptr;
        }
        if (bad.empty()) bad = sc.verify(path, failed);
        Counts& c = counts[sc.name];
        ++c.cases;
        if (failed) ++c.failed_calls;
        tally.record(bad.empty(), sc.name + ", " + fc.describe() + " of " + std::to_string(total) + ": " + bad);
      }
    }
  }
}

// ---- a maintenance fault ends the worker ----

// The fault hits the worker's maintenance (an expiry run it scheduled for
// a key written just before, or the hand-out of a message another
// connection enqueued while a consumer waits): the worker reports on
// standard error and ends; a waiting dequeue gets nothing; later reads and
// writes fail with "Database is closed."; the file is intact and a new
// open serves it.
std::string maintenance_case(const std::string& path, const std::string& err_path, bool expiry,
                             const FaultVfs::Fault& fault, std::string& report) {
  if (!expiry) {
    // A due message from another connection, there before the open.
    PlainDb setup(path);
    (void)query(setup.get(), "pragma journal_mode = wal");
  }
  auto db = KvDatabase::create(fault_vfs_uri(path), kOpenFlags, ChangeNotifier::create(), {1});
  if (!db.ok()) return "open: " + db.error().message();
  if (!expiry) {
    PlainDb other(path);
    const std::string r = query(other.get(),
                                "insert into queue (ts, id, data, backoff_schedule, keys_if_undelivered) "
                                "values (1, '00000000-0000-4000-8000-000000000000', x'00', '[]', '[]')");
    if (r.rfind("error", 0) == 0) return "enqueue from another connection: " + r;
  }
  // A request is served only after the start-up maintenance: the fault
  // below is for the maintenance that comes later.
  if (!read_key(db.value(), "soon", "first read").ok()) return "first read failed";
  const KvValueView v{KvValueView::Raw{"x"}};
  auto dequeued = std::make_shared<std::promise<bool>>();
  auto dequeue_answer = dequeued->get_future();
  StderrCapture capture(err_path);
  if (expiry) {
    AtomicWrite w;
    w.mutations.push_back(Mutation{"soon", MutationSet{v}, UtcTimestamp{utc_now().ms + 200}});
    auto a = write(db.value(), std::move(w), "expiring write");
    if (!a.ok() || !a.value()) return "expiring write failed";
    FaultVfs::instance().arm_fault(fault);
  } else {
    FaultVfs::instance().arm_fault(fault);
    db.value().dequeue_next_message([dequeued](auto m) { dequeued->set_value(m.has_value()); });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (capture.text().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  report = capture.text();
  FaultVfs::instance().disarm_fault();
  if (!is_fatal_report(report)) return "standard error: \"" + report + "\"";
  if (!expiry && (dequeue_answer.wait_for(kAnswerBound) != std::future_status::ready || dequeue_answer.get())) {
    return "the waiting dequeue was not answered with nothing";
  }
  auto r = read_key(db.value(), "soon", "read after the worker ended");
  if (r.ok() || r.error().message() != "Database is closed.") return "read after the worker ended did not fail closed";
  AtomicWrite w;
  w.mutations.push_back(Mutation{"after", MutationSet{v}, std::nullopt});
  auto a = write(db.value(), std::move(w), "write after the worker ended");
  if (a.ok() || a.error().message() != "Database is closed.") return "write after the worker ended did not fail closed";
  (void)db.value().close();
  if (auto bad = integrity(path); !bad.empty()) return bad;
  // A new open runs its start-up maintenance: the key expires, the message
  // waits in the queue.
  auto again = KvDatabase::create(path, kOpenFlags, ChangeNotifier::create(), {1});
  if (!again.ok()) return "reopen: " + again.error().message();
  (void)again.value().close();
  PlainDb check(path);
  const std::string state = query(check.get(), "select count(*) from kv") + " keys, " +
                            query(check.get(), "select count(*) from queue") + " queued";
  if (state != (expiry ? "0 keys, 0 queued" : "0 keys, 1 queued")) return "after reopen: " + state;
  return "";
}

void run_maintenance_cases(const Settings& settings, const TempDir& root) {
  for (const bool expiry : {true, false}) {
    for (const bool disk_full : {false, true}) {
      for (const bool persistent : {false, true}) {
        // A hand-out's first operation is a read, so no full disk; and only
        // a lasting fault: a single one may be taken by the best-effort
        // look for other connections' commits, which the worker ignores.
        if (past(settings) || (!expiry && (disk_full || !persistent))) continue;
        FaultVfs::Fault fault;
        fault.at = 1;
        fault.persistent = persistent;
        fault.disk_full = disk_full;
        const std::string path = root.file("maintenance.db");
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
        std::string report;
        const std::string bad = maintenance_case(path, root.file("stderr.txt"), expiry, fault, report);
        FaultVfs::instance().reset();
        if (bad.empty() && !report.empty()) std::printf("maintenance fault reported: %s", report.c_str());
        tally.record(bad.empty(), std::string("maintenance (") + (expiry ? "expiry run" : "hand-out") + "), " +
                                      FaultCase{fault}.describe() + ": " + bad);
      }
    }
  }
}

}  // namespace
}  // namespace kv::reliability

int main() {
  using namespace kv::reliability;
  const Settings settings = read_settings("fault_injection", 600);
  TempDir root("kv-fault-injection");
  std::map<std::string, Counts> counts;
  const int repeats = std::max(1, int(settings.scale));
  for (int r = 0; r < repeats && !past(settings); ++r) {
    for (const Scenario& sc : {open_scenario(), write_scenario(), dequeue_scenario(true),
                               dequeue_scenario(false), expiry_scenario()}) {
      run_scenario(sc, settings, root, counts);
    }
    run_maintenance_cases(settings, root);
  }
  for (const auto& [name, c] : counts) {
    std::printf("%s: %llu faults, %llu calls failed with the storage error\n", name.c_str(),
                static_cast<unsigned long long>(c.cases), static_cast<unsigned long long>(c.failed_calls));
  }
  std::printf("write with an enqueue: %llu reported failed and found committed afterwards\n",
              static_cast<unsigned long long>(g_failed_but_durable));
  return tally.finish();
}
