// Request and result paths of the data-path messages:
//   - decode (+ convert) of a typical AtomicWrite: 10 MSet mutations with
//     100-byte values and 10-byte keys, one check, about 1.3 KB;
//   - snapshot_read_output + encode of a SnapshotReadOutput of 100 entries.
// The "allocs" counter is heap allocations per iteration (operator new and
// the encoder's one malloc are counted), to show that the request side does
// not allocate per key or value.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "proto/convert.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "proto/wire.h"

namespace {

size_t g_allocations = 0;

}  // namespace

// Counting replacements of the global allocation functions. Not inlined, so
// the compiler does not pair malloc/free across them and warn.
[[gnu::noinline]] void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using kv::pb::wire::make_key;
using kv::pb::wire::put_varint;
using kv::pb::wire::WireType;

void put_key(std::string& out, uint32_t field, WireType t) {
  uint8_t buf[10];
  out.append(reinterpret_cast<char*>(buf), size_t(put_varint(buf, make_key(field, t)) - buf));
}
void put_uint(std::string& out, uint64_t v) {
  uint8_t buf[10];
  out.append(reinterpret_cast<char*>(buf), size_t(put_varint(buf, v) - buf));
}
void put_bytes(std::string& out, uint32_t field, std::string_view b) {
  put_key(out, field, WireType::LengthDelimited);
  put_uint(out, b.size());
  out += b;
}

std::string typical_atomic_write() {
  std::string out;
  std::string check;
  put_bytes(check, 1, "users/0001");
  put_bytes(out, 1, check);
  for (int i = 0; i < 10; ++i) {
    std::string value;
    put_bytes(value, 1, std::string(100, char('a' + i)));
    put_key(value, 2, WireType::Varint);
    put_uint(value, kv::pb::VeV8);
    std::string mutation;
    put_bytes(mutation, 1, "users/" + std::to_string(1000 + i));
    put_bytes(mutation, 2, value);
    put_key(mutation, 3, WireType::Varint);
    put_uint(mutation, kv::pb::MSet);
    put_bytes(out, 2, mutation);
  }
  return out;
}

void BM_DecodeAtomicWrite(benchmark::State& state) {
  const std::string bytes = typical_atomic_write();
  size_t before = g_allocations;
  for (auto _ : state) {
    auto m = kv::pb::decode_atomic_write(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - before), benchmark::Counter::kAvgIterations);
  state.counters["request_bytes"] = double(bytes.size());
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAtomicWrite);

void BM_DecodeConvertAtomicWrite(benchmark::State& state) {
  const std::string bytes = typical_atomic_write();
  size_t before = g_allocations;
  for (auto _ : state) {
    auto m = kv::pb::decode_atomic_write(bytes);
    auto w = kv::convert_atomic_write(*m);
    benchmark::DoNotOptimize(w);
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - before), benchmark::Counter::kAvgIterations);
  state.counters["request_bytes"] = double(bytes.size());
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeConvertAtomicWrite);

void BM_ConvertAtomicWrite(benchmark::State& state) {
  const std::string bytes = typical_atomic_write();
  auto m = kv::pb::decode_atomic_write(bytes);
  size_t before = g_allocations;
  for (auto _ : state) {
    auto w = kv::convert_atomic_write(*m);
    benchmark::DoNotOptimize(w);
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConvertAtomicWrite);

void BM_EncodeSnapshotReadOutput100(benchmark::State& state) {
  std::vector<kv::ReadRangeOutput> ranges(1);
  for (int i = 0; i < 100; ++i) {
    ranges[0].entries.push_back(kv::KvEntry{"users/" + std::to_string(100000 + i),
                                            kv::KvValue{kv::KvValue::V8{std::string(100, 'v')}},
                                            kv::Versionstamp::from_version(uint64_t(i + 1))});
  }
  size_t before = g_allocations;
  size_t size = 0;
  for (auto _ : state) {
    kv::pb::SnapshotReadOutput out = kv::snapshot_read_output(ranges);
    kv::pb::EncodedBytes e = kv::pb::encode(out);
    size = e.size;
    benchmark::DoNotOptimize(e.data.get());
  }
  // The encoder's buffer comes from malloc, not operator new.
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations - before), benchmark::Counter::kAvgIterations);
  state.counters["output_bytes"] = double(size);
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_EncodeSnapshotReadOutput100);

}  // namespace

BENCHMARK_MAIN();
