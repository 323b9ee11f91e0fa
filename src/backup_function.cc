// backupStep and exportPage: internal functions beside the nine, for the
// JavaScript layer's backup, copy and export.
//
// backupStep(db, path, pages, logging) copies the next `pages` pages of
// the database into the new file `path` (0 abandons the copy) and resolves
// { remaining, total } in pages; remaining 0: the file is complete.
//
// exportPage(db, cursor, logging) resolves { page }, a JSON text, for the
// cursor "snapshot section limit nowMs afterHex":
//   {"snapshot":"N","more":bool,"next":"hex",
//    "entries":[["keyHex",encoding,"dataHex",expireMs],...],
//    "messages":[["payloadHex",dueMs,[delayMs,...],["keyHex",...]],...]}
// Bytes travel as hex, which JSON carries without escapes.

#include <charconv>
#include <string>
#include <string_view>

#include "src/args.h"
#include "src/functions.h"
#include "src/log.h"
#include "src/promise_call.h"
#include "src/registries.h"

namespace kv::js {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes a quoted string with two lowercase digits per byte, high half first: byte 0xAB gives
// "ab", and no bytes give an empty pair of quotes. The cast to unsigned matters where char is
// signed, since a byte above 0x7f would otherwise give a negative index into kDigits.
void append_hex(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  out += '"';
}

// A comma, then the number.
void append_number(std::string& out, int64_t n) {
  out += ',';
  out += std::to_string(n);
}

// Takes only the lowercase digits that append_hex writes; uppercase counts as malformed, with -1
// as the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of append_hex, without the quotes: "4a" gives 4 * 16 + 10 = 74. An odd length or a
// bad digit gives nullopt, while empty text gives an empty string, which is a valid result.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// "snapshot section limit nowMs afterHex" (afterHex may be empty).
std::optional<ExportCursor> parse_cursor(std::string_view text) {
  ExportCursor c;
  int64_t fields[4] = {};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int64_t& field : fields) {
    const auto [next, ec] = std::from_chars(p, end, field);
    // Each of the four numbers must be followed by a space, even when afterHex is empty: "7 0 100
    // 5 " parses, but without its last space it does not. Testing for `end` first keeps `*next`
    // inside the text. A number too large for int64_t is refused through `ec`.
    if (ec != std::errc() || next == end || *next != ' ') return std::nullopt;
    p = next + 1;
  }
  // Checked before the casts below: the section must be 0 to 2 and the limit 1 to 100000. The
  // snapshot and the time are taken as they come.
  if (fields[1] < 0 || fields[1] > 2 || fields[2] <= 0 || fields[2] > 100000) return std::nullopt;
  c.snapshot = fields[0];
  c.section = static_cast<ExportSection>(fields[1]);
  c.limit = static_cast<size_t>(fields[2]);
  c.now_ms = fields[3];
  auto after = from_hex(std::string_view(p, static_cast<size_t>(end - p)));
  // Tests whether decoding failed, not whether the result is empty.
  if (!after) return std::nullopt;
  c.after = std::move(*after);
  return c;
}

// Builds the text by hand, which needs no escaping because the values are only hex, integers and
// booleans. The snapshot goes in quotes, since JavaScript would round a bare number above 2^53
// when parsing it.
std::string page_json(const ExportPage& page) {
  std::string out = "{\"snapshot\":\"";
  out += std::to_string(page.snapshot);
  out += page.more ? "\",\"more\":true" : "\",\"more\":false";
  out += ",\"next\":";
  append_hex(out, page.next);
  out += ",\"entries\":[";
  for (size_t i = 0; i < page.entries.size(); ++i) {
    const ExportedEntry& e = page.entries[i];
    if (i > 0) out += ',';
    out += '[';
    append_hex(out, e.key);
    // append_number brings its own comma, so one is added by hand only before the data. Key byte
    // 0x01, encoding 1, empty data and expiry 0 give ["01",1,"",0].
    append_number(out, e.encoding);
    out += ',';
    append_hex(out, e.data);
    append_number(out, e.expire_ms);
    out += ']';
  }
  out += "],\"messages\":[";
  for (size_t i = 0; i < page.messages.size(); ++i) {
    const ExportedMessage& m = page.messages[i];
    if (i > 0) out += ',';
    out += '[';
    append_hex(out, m.payload);
    append_number(out, m.due_ms);
    out += ",[";
    for (size_t j = 0; j < m.delays_ms.size(); ++j) {
      if (j > 0) out += ',';
      // Not append_number, whose leading comma would also land before the first delay.
      out += std::to_string(m.delays_ms[j]);
    }
    out += "],[";
    for (size_t j = 0; j < m.fallback_keys.size(); ++j) {
      if (j > 0) out += ',';
      append_hex(out, m.fallback_keys[j]);
    }
    out += "]]";
  }
  out += "]}";
  return out;
}

void backup_step_body(PendingPromise& promise, uint32_t db_id, std::string path, uint32_t pages, bool logging) {
  if (logging) write_log_line("[napi] backup_step: db_id=" + std::to_string(db_id) + "\n");
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(ErrorValue::generic("db not found"));
  // At most 2^31 - 1 pages a step; SQLite takes an int.
  const int step = pages > 0x7fffffffu ? 0x7fffffff : static_cast<int>(pages);
  // The promise moves into the callback, which rejects or settles it with the result, so `promise`
  // must not be used in this function after this call.
  db->backup_step(std::move(path), step,
                  [promise = std::move(promise)](Result<BackupProgress, StorageError> r) mutable {
                    if (!r.ok()) return promise.reject(ErrorValue::from(r.error()));
                    promise.settle(Outcome{Outcome::Record{{
                        {"remaining", r.value().remaining_pages},
                        {"total", r.value().total_pages},
                    }}});
                  });
}

void export_page_body(PendingPromise& promise, uint32_t db_id, const std::string& cursor_text, bool logging) {
  if (logging) write_log_line("[napi] export_page: db_id=" + std::to_string(db_id) + "\n");
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(ErrorValue::generic("db not found"));
  // Parsed after the database lookup, so an unknown id is reported first even when the cursor is
  // malformed too. Both cases reject the promise and start no export.
  auto cursor = parse_cursor(cursor_text);
  if (!cursor) return promise.reject(ErrorValue::generic("malformed export cursor"));
  db->export_page(std::move(*cursor), [promise = std::move(promise)](Result<ExportPage, StorageError> r) mutable {
    if (!r.ok()) return promise.reject(ErrorValue::from(r.error()));
    promise.settle(Outcome{Outcome::Record{{{"page", page_json(r.value())}}}});
  });
}

}  // namespace

// A bad argument throws at once, before any promise exists; later failures, such as an unknown
// database, reject the promise instead.
napi_value backup_step(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(std::string path, args.string(1));
  ARG_OR_THROW(const uint32_t pages, args.id(2));
  ARG_OR_THROW(const bool logging, args.boolean(3));
  // Captures by copy, so the body works on plain values and holds no JavaScript handles.
  return start_promise_call(env, [=](PendingPromise& p) { backup_step_body(p, db_id, path, pages, logging); });
}

napi_value export_page(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  // Only checked to be a string here; its contents are parsed in export_page_body, so a malformed
  // cursor rejects the promise rather than throwing.
  ARG_OR_THROW(std::string cursor, args.string(1));
  ARG_OR_THROW(const bool logging, args.boolean(2));
  return start_promise_call(env, [=](PendingPromise& p) { export_page_body(p, db_id, cursor, logging); });
}

}  // namespace kv::js
