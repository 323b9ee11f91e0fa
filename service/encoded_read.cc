/*
 * Runs a snapshot read with a sink that encodes what the engine hands it, entry by entry. The
 * engine drives the sink, and the bytes are taken from it only once the read has succeeded.
 */
#include "service/encoded_read.h"

#include <utility>

#include "proto/convert.h"

namespace kv {

namespace {

class EncodingSink final : public ReadSink {
 public:
  explicit EncodingSink(uint64_t expected_entries) : writer_(expected_entries) {}

  // Drops whatever the writer held, so output begins at the first range.
  void start() override { writer_.clear(); }
  void begin_range(const ReadRange&) override { writer_.begin_range(); }
  void entry(std::string_view key, const KvValueView& value, const Versionstamp& versionstamp) override {
    writer_.add(entry_message(key, value, versionstamp));
  }
  void end_range() override { writer_.end_range(); }

  pb::EncodedBytes finish() { return writer_.finish(snapshot_read_output({})); }

 private:
  pb::SnapshotReadOutputWriter writer_;
};

}  // namespace

EncodedReadAnswer snapshot_read_encoded(StorageEngine& backend, std::span<const ReadRange> ranges) {
  uint64_t expected = 0;
  // An estimate for the writer: limits 3, 2 and 5 give 10.
  for (const ReadRange& r : ranges) expected += r.limit;
  EncodingSink sink(expected);
  TRY(Versionstamp versionstamp, backend.snapshot_read(ranges, sink));
  return EncodedSnapshotRead{sink.finish(), versionstamp};
}

}  // namespace kv
