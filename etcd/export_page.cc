// EtcdEngine::export_page: a page of the database's entries or queued
// messages, read at one revision of the cluster, in etcd's key order. A
// revision compacted away since the first page fails the read.

#include <string>
#include <utility>

#include "etcd/engine.h"
#include "etcd/engine_parts.h"

namespace kv::etcd {

Result<ExportPage, StorageError> EtcdEngine::export_page(const ExportCursor& cursor) {
  std::string begin;
  std::string end;
  switch (cursor.section) {
    case ExportSection::Entries:
      begin = layout_.data_begin();
      end = layout_.data_end();
      break;
    case ExportSection::Queued:
      begin = layout_.queue_begin();
      end = layout_.queue_end();
      break;
    case ExportSection::Running:
      begin = layout_.running_begin();
      end = layout_.running_end();
      break;
  }
  // The cursor is the last key read (a database key for entries, an etcd
  // key for messages): the page starts just past it.
  if (!cursor.after.empty()) {
    begin = (cursor.section == ExportSection::Entries ? layout_.data(cursor.after) : cursor.after) + std::string(1, '\0');
  }
  TRY(Json answer, read_call("/v3/kv/range", range_request(begin, end, static_cast<int64_t>(cursor.limit),
                                                           false, cursor.snapshot)));
  ExportPage page;
  page.snapshot = cursor.snapshot != 0 ? cursor.snapshot : revision_of(answer);
  page.more = answer.value("more", false);
  for (Kv& kv : kvs_of(answer)) {
    if (cursor.section == ExportSection::Entries) {
      const auto key = layout_.user_key(kv.key);
      const auto record = decode_record(kv.value);
      if (!key || !record) return Err{storage_error("malformed record under etcd key '" + kv.key + "'")};
      page.entries.push_back(ExportedEntry{std::string(*key), record->encoding, std::string(record->data),
                                           record->expire_ms});
      page.next = page.entries.back().key;
      continue;
    } else {
      auto parsed = parse_message(kv.value);
      if (!parsed) return Err{storage_error("malformed queue message under etcd key '" + kv.key + "'")};
      ExportedMessage m{std::move(parsed->payload), cursor.now_ms, std::move(parsed->schedule),
                        std::move(parsed->keys)};
      if (cursor.section == ExportSection::Queued) {
        const auto queued = layout_.parse_queued(kv.key);
        if (!queued) return Err{storage_error("malformed queue key '" + kv.key + "'")};
        m.due_ms = queued->first;
      }
      page.messages.push_back(std::move(m));
    }
    page.next = std::move(kv.key);
  }
  return page;
}

}  // namespace kv::etcd
