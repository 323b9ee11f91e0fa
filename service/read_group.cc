/*
 * Joins the ranges of a group's reads into one engine read and splits the entries back per read.
 * GroupSink relies on the engine visiting ranges in the order given, since position alone tells it
 * which read an entry belongs to. Replies go out only once the shared read has ended, so after a
 * failure none has been used and each read can still be served alone.
 */
#include "service/read_group.h"

#include <utility>
#include <vector>

#include "proto/convert.h"
#include "service/encoded_read.h"

namespace kv {

namespace {

// Hands each range's entries to the writer of the read it belongs to.
class GroupSink final : public ReadSink {
 public:
  explicit GroupSink(std::span<ReadRequest> group) {
    writers_.reserve(group.size());
    for (const ReadRequest& r : group) {
      uint64_t expected = 0;
      for (const ReadRange& range : r.ranges) expected += range.limit;
      writers_.emplace_back(expected);
      ranges_left_of_.push_back(r.ranges.size());
    }
  }

  void start() override {
    for (auto& w : writers_) w.clear();
    current_ = 0;
    left_ = ranges_left_of_.empty() ? 0 : ranges_left_of_[0];
  }
  // With range counts 2, 0, 1, the third call finds left_ at 0, passes over index 1 and settles on
  // 2. Calls must not outnumber the joined ranges, or the index runs past the end.
  void begin_range(const ReadRange&) override {
    // Reads without ranges own no range of the shared read.
    while (left_ == 0) left_ = ranges_left_of_[++current_];
    writers_[current_].begin_range();
  }
  void entry(std::string_view key, const KvValueView& value, const Versionstamp& versionstamp) override {
    writers_[current_].add(entry_message(key, value, versionstamp));
  }
  void end_range() override {
    writers_[current_].end_range();
    --left_;
  }

  pb::EncodedBytes finish(size_t i) { return writers_[i].finish(snapshot_read_output({})); }

 private:
  std::vector<pb::SnapshotReadOutputWriter> writers_;
  std::vector<size_t> ranges_left_of_;
  size_t current_ = 0;
  size_t left_ = 0;
};

}  // namespace

void serve_read_group(StorageEngine& engine, std::span<ReadRequest> group) {
  auto alone = [&](ReadRequest& r) { r.encoded_reply->send(snapshot_read_encoded(engine, r.ranges)); };
  if (group.size() == 1) return alone(group[0]);

  std::vector<ReadRange> ranges;
  for (const ReadRequest& r : group) ranges.insert(ranges.end(), r.ranges.begin(), r.ranges.end());
  GroupSink sink(group);
  auto read = engine.snapshot_read(ranges, sink);
  if (!read.ok()) {
    for (ReadRequest& r : group) alone(r);
    return;
  }
  for (size_t i = 0; i < group.size(); ++i) {
    group[i].encoded_reply->send(EncodedSnapshotRead{sink.finish(i), read.value()});
  }
}

}  // namespace kv
