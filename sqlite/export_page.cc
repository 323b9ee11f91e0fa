// SqliteBackend::export_page: a page of the database's entries or queued
// messages, read in one read transaction, in the order of each table's
// primary key.

#include <sqlite3.h>

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "engine/queue_json.h"
#include "sqlite/backend.h"

namespace kv {

namespace {

// The cursor is the last key already returned; the strict comparison keeps that row from appearing
// again on the next page.
constexpr std::string_view kEntries =
    "select k, v, v_encoding, expiration_ms from kv where k > ? order by k limit ?";
// Instants can tie, so the cursor compares both key columns: after (5, 'a') comes (5, 'b'), which
// a comparison of ts alone would skip.
constexpr std::string_view kQueued =
    "select ts, id, data, backoff_schedule, keys_if_undelivered from queue "
    "where (ts, id) > (?, ?) order by ts, id limit ?";
constexpr std::string_view kRunning =
    "select deadline, id, data, backoff_schedule, keys_if_undelivered from queue_running "
    "where (deadline, id) > (?, ?) order by deadline, id limit ?";

// A queue cursor: the instant, a space, then the id.
std::string queue_cursor(int64_t ts, std::string_view id) { return std::to_string(ts) + " " + std::string(id); }

// "5 a" gives {5, "a"}; only the first space splits, so an id may contain spaces. Text without a
// space, such as an empty cursor, gives the lowest instant and so starts at the beginning.
std::pair<int64_t, std::string> parse_queue_cursor(const std::string& text) {
  int64_t ts = INT64_MIN;
  const size_t space = text.find(' ');
  if (space == std::string::npos) return {ts, ""};
  std::from_chars(text.data(), text.data() + space, ts);
  return {ts, text.substr(space + 1)};
}

StorageError malformed_column(const QueueJsonError& e) {
  return StorageError::generic("TypeError", e.description);
}

}  // namespace

Result<ExportPage, StorageError> SqliteBackend::export_page(const ExportCursor& cursor) {
  const int64_t limit = static_cast<int64_t>(cursor.limit);
  // Each page is a snapshot of its own: commits made between two calls can show in the later page.
  auto read = run_transaction([&]() -> Result<ExportPage, StorageError> {
    ExportPage page;
    if (cursor.section == ExportSection::Entries) {
      TRY(CachedStatement stmt, statements_.get(kEntries));
      TRY_VOID(stmt.bind_blob(1, cursor.after));
      TRY_VOID(stmt.bind_int64(2, limit));
      for (;;) {
        TRY(bool row, stmt.step());
        if (!row) break;
        ExportedEntry e;
        e.key = std::string(stmt.column_blob(0));
        e.data = std::string(stmt.column_blob(1));
        e.encoding = stmt.column_int64(2);
        e.expire_ms = stmt.column_int64(3);
        page.entries.push_back(std::move(e));
      }
      if (!page.entries.empty()) page.next = page.entries.back().key;
      // A full page only means there may be more: exactly 2 rows at a limit of 2 report more, and
      // the next page comes back empty with more false. The limit must be above 0, or an empty
      // page would count as full.
      page.more = static_cast<int64_t>(page.entries.size()) == limit;
      return page;
    }
    const bool running = cursor.section == ExportSection::Running;
    TRY(CachedStatement stmt, statements_.get(running ? kRunning : kQueued));
    const auto [after_ts, after_id] = parse_queue_cursor(cursor.after);
    TRY_VOID(stmt.bind_int64(1, after_ts));
    TRY_VOID(stmt.bind_text(2, after_id));
    TRY_VOID(stmt.bind_int64(3, limit));
    int64_t rows = 0;
    for (;; ++rows) {
      TRY(bool row, stmt.step());
      if (!row) break;
      ExportedMessage m;
      const int64_t ts = stmt.column_int64(0);
      const auto id = stmt.column_blob(1);
      m.due_ms = running ? cursor.now_ms : ts;
      m.payload = std::string(stmt.column_blob(2));
      auto schedule = read_backoff_schedule(stmt.column_blob(3));
      if (!schedule.ok()) return Err{malformed_column(schedule.error())};
      if (schedule.value()) m.delays_ms = std::move(*schedule.value());
      const auto keys_text = stmt.column_blob(4);
      // Empty text stands for no fallback keys and is kept away from the JSON reader.
      if (!keys_text.empty()) {
        auto keys = read_keys_if_undelivered(keys_text);
        if (!keys.ok()) return Err{malformed_column(keys.error())};
        m.fallback_keys = std::move(keys).value();
      }
      // The cursor takes the stored instant, not due_ms: for running messages the query compares
      // deadlines, so it needs the row's 99, not the caller's now_ms.
      page.next = queue_cursor(ts, id);
      page.messages.push_back(std::move(m));
    }
    page.more = rows == limit;
    return page;
  });
  return read;
}

}  // namespace kv
