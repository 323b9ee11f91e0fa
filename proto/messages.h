// The data-path Protocol Buffers messages, as plain structs.
//
// Request messages (decoded by decode.h) hold std::string_view views into
// the request bytes; those bytes must outlive the message. Result messages
// (built by convert.h, written by encode.h) hold views into the result
// objects they were built from, which must outlive the message.
//
// Field names, numbers and types are those of proto/kv.proto.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::pb {

// ---- requests ----

struct ReadRange {
  std::string_view start;  // 1
  std::string_view end;    // 2
  int32_t limit = 0;       // 3
  bool reverse = false;    // 4
};

struct SnapshotRead {
  std::vector<ReadRange> ranges;  // 1
};

struct Check {
  std::string_view key;           // 1
  std::string_view versionstamp;  // 2
};

struct KvValue {
  std::string_view data;  // 1
  int32_t encoding = 0;   // 2 (ValueEncoding)
};

// Mutation and Enqueue have user-provided constructors so that appending
// one to a vector initialises only its members: value-initialising an
// aggregate first zero-fills the whole object, which showed up as a large
// share of decode time.
struct Mutation {
  Mutation() noexcept {}
  std::string_view key;                // 1
  std::optional<KvValue> value;        // 2, presence is significant
  int32_t mutation_type = 0;           // 3 (MutationType)
  int64_t expire_at_ms = 0;            // 4
  std::string_view sum_min;            // 5
  std::string_view sum_max;            // 6
  bool sum_clamp = false;              // 7
};

struct Enqueue {
  Enqueue() noexcept {}
  std::string_view payload;                           // 1
  int64_t deadline_ms = 0;                            // 2
  std::vector<std::string_view> keys_if_undelivered;  // 3
  std::vector<uint32_t> backoff_schedule;             // 4, packed or unpacked
};

struct AtomicWrite {
  std::vector<Check> checks;        // 1
  std::vector<Mutation> mutations;  // 2
  std::vector<Enqueue> enqueues;    // 3
};

struct WatchKey {
  std::string_view key;  // 1
};

struct Watch {
  std::vector<WatchKey> keys;  // 1
};

// ---- results ----

enum SnapshotReadStatus : int32_t { SrUnspecified = 0, SrSuccess = 1, SrReadDisabled = 2 };
enum AtomicWriteStatus : int32_t {
  AwUnspecified = 0,
  AwSuccess = 1,
  AwCheckFailure = 2,
  AwWriteDisabled = 5
};
enum MutationType : int32_t {
  MUnspecified = 0,
  MSet = 1,
  MDelete = 2,
  MSum = 3,
  MMax = 4,
  MMin = 5,
  MSetSuffixVersionstampedKey = 9
};
enum ValueEncoding : int32_t { VeUnspecified = 0, VeV8 = 1, VeLe64 = 2, VeBytes = 3 };

struct KvEntry {
  std::string_view key;           // 1
  std::string_view value;         // 2
  int32_t encoding = 0;           // 3
  std::string_view versionstamp;  // 4
};

struct ReadRangeOutput {
  std::vector<KvEntry> values;  // 1
};

struct SnapshotReadOutput {
  std::vector<ReadRangeOutput> ranges;       // 1
  bool read_disabled = false;                // 2
  bool read_is_strongly_consistent = false;  // 4
  int32_t status = 0;                        // 8 (SnapshotReadStatus)
};

struct AtomicWriteOutput {
  int32_t status = 0;                   // 1 (AtomicWriteStatus)
  std::string_view versionstamp;        // 2
  std::vector<uint32_t> failed_checks;  // 4, packed
};

struct WatchKeyOutput {
  bool changed = false;          // 1
  std::optional<KvEntry> entry;  // 2
};

struct WatchOutput {
  int32_t status = 0;                // 1
  std::vector<WatchKeyOutput> keys;  // 2
};

}  // namespace kv::pb
