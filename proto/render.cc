/*
 * Renders protocol messages as indented, multi-line text. Each render() overload creates a
 * Printer, opens the message, writes its fields in order, closes it and moves the finished text
 * out. Nested messages go through the put() overloads, which write to the same Printer, so its
 * current depth sets their indentation. Repeated and optional fields take a callback that renders
 * one element. Byte strings come out as lists of decimal numbers, and enum values by name where
 * one is known.
 */
#include "proto/render.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv::pb {
namespace {

// The name functions return an empty view for a number they do not know, which enumeration() takes
// as the signal to print the number itself.
std::string_view snapshot_read_status_name(int32_t v) {
  switch (v) {
    case SrUnspecified: return "SrUnspecified";
    case SrSuccess: return "SrSuccess";
    case SrReadDisabled: return "SrReadDisabled";
    default: return {};
  }
}

std::string_view atomic_write_status_name(int32_t v) {
  switch (v) {
    case AwUnspecified: return "AwUnspecified";
    case AwSuccess: return "AwSuccess";
    case AwCheckFailure: return "AwCheckFailure";
    case AwWriteDisabled: return "AwWriteDisabled";
    default: return {};
  }
}

std::string_view mutation_type_name(int32_t v) {
  switch (v) {
    case MUnspecified: return "MUnspecified";
    case MSet: return "MSet";
    case MDelete: return "MDelete";
    case MSum: return "MSum";
    case MMax: return "MMax";
    case MMin: return "MMin";
    case MSetSuffixVersionstampedKey: return "MSetSuffixVersionstampedKey";
    default: return {};
  }
}

std::string_view value_encoding_name(int32_t v) {
  switch (v) {
    case VeUnspecified: return "VeUnspecified";
    case VeV8: return "VeV8";
    case VeLe64: return "VeLe64";
    case VeBytes: return "VeBytes";
    default: return {};
  }
}

using EnumName = std::string_view (*)(int32_t);

// Appends to one string while tracking the nesting depth. Each open() needs a matching close(),
// with the fields written in between. A field starts its own line and ends with a comma, so fields
// can follow each other without separators.
class Printer {
 public:
  // Callable only on an rvalue, because it empties the printer: callers write std::move(p).take()
  // as their last step.
  std::string take() && { return std::move(out_); }

  // Starts "Name {" (after a field name, or at the start of a line).
  void open(std::string_view name) {
    // Adds no line break or indentation, so the caller must already be where the message should
    // begin, such as after "Some(" and a new line.
    out_ += name;
    out_ += " {";
    ++depth_;
  }
  void close() {
    // The depth drops before the line break, so the brace lines up with the line that opened the
    // message.
    --depth_;
    newline();
    out_ += '}';
  }

  // Starts a new line for a field and writes "name: ".
  void field(std::string_view name) {
    newline();
    out_ += name;
    out_ += ": ";
  }
  void end_field() { out_ += ','; }

  void bytes(std::string_view name, std::string_view b) {
    field(name);
    out_ += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) out_ += ", ";
      // The cast matters where char is signed: byte 0xff must print as 255, not -1.
      number(static_cast<uint8_t>(b[i]));
    }
    out_ += ']';
    end_field();
  }

  template <class Int>
  void integer(std::string_view name, Int v) {
    field(name);
    number(v);
    end_field();
  }

  void boolean(std::string_view name, bool v) {
    field(name);
    out_ += v ? "true" : "false";
    end_field();
  }

  void enumeration(std::string_view name, int32_t v, EnumName names) {
    field(name);
    std::string_view n = names(v);
    // An unknown number is still shown: encoding 7 gives "encoding: 7,".
    if (n.empty()) {
      number(v);
    } else {
      out_ += n;
    }
    end_field();
  }

  void numbers(std::string_view name, const std::vector<uint32_t>& list) {
    field(name);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ", ";
      number(list[i]);
    }
    out_ += ']';
    end_field();
  }

  void byte_list(std::string_view name, const std::vector<std::string_view>& list) {
    field(name);
    // An empty list stays on one line as "[]". Otherwise each byte string gets its own line, one
    // level deeper, with a trailing comma after the last one too.
    if (list.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      ++depth_;
      for (std::string_view b : list) {
        newline();
        out_ += '[';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i) out_ += ", ";
          number(static_cast<uint8_t>(b[i]));
        }
        out_ += "],";
      }
      --depth_;
      newline();
      out_ += ']';
    }
    end_field();
  }

  // A repeated message field; each(element) renders one element.
  template <class T, class Each>
  void messages(std::string_view name, const std::vector<T>& list, Each each) {
    field(name);
    if (list.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      ++depth_;
      for (const T& item : list) {
        newline();
        // The callback starts writing right after the indentation and must leave the depth as it
        // found it, or the closing bracket would be misaligned.
        each(item);
        out_ += ',';
      }
      --depth_;
      newline();
      out_ += ']';
    }
    end_field();
  }

  template <class T, class Each>
  void optional(std::string_view name, const std::optional<T>& value, Each each) {
    field(name);
    if (!value) {
      // Absent is kept distinct from present but empty: a missing value prints None, while one
      // with no data prints Some( around a KvValue whose data is [].
      out_ += "None";
    } else {
      out_ += "Some(";
      ++depth_;
      newline();
      each(*value);
      out_ += ',';
      --depth_;
      newline();
      out_ += ')';
    }
    end_field();
  }

 private:
  void newline() {
    out_ += '\n';
    // Four spaces per level, so a field of a message at the top level is indented by 4 and an
    // element of its list by 8.
    out_.append(size_t(depth_) * 4, ' ');
  }

  template <class Int>
  void number(Int v) {
    // 64-bit integers need at most 20 characters, sign included, so the conversion cannot run out
    // of room and its error code is not checked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  std::string out_;
  // Number of messages, lists and optionals currently open; back at 0 once the outermost message
  // is closed.
  int depth_ = 0;
};

void put(Printer& p, const ReadRange& r) {
  p.open("ReadRange");
  p.bytes("start", r.start);
  p.bytes("end", r.end);
  p.integer("limit", r.limit);
  p.boolean("reverse", r.reverse);
  p.close();
}

void put(Printer& p, const Check& c) {
  p.open("Check");
  p.bytes("key", c.key);
  p.bytes("versionstamp", c.versionstamp);
  p.close();
}

void put(Printer& p, const KvValue& v) {
  p.open("KvValue");
  p.bytes("data", v.data);
  p.enumeration("encoding", v.encoding, value_encoding_name);
  p.close();
}

void put(Printer& p, const Mutation& m) {
  p.open("Mutation");
  p.bytes("key", m.key);
  // Calls the KvValue overload above, which has to be declared before this function.
  p.optional("value", m.value, [&](const KvValue& v) { put(p, v); });
  p.enumeration("mutation_type", m.mutation_type, mutation_type_name);
  p.integer("expire_at_ms", m.expire_at_ms);
  p.bytes("sum_min", m.sum_min);
  p.bytes("sum_max", m.sum_max);
  p.boolean("sum_clamp", m.sum_clamp);
  p.close();
}

void put(Printer& p, const Enqueue& e) {
  p.open("Enqueue");
  p.bytes("payload", e.payload);
  p.integer("deadline_ms", e.deadline_ms);
  p.byte_list("keys_if_undelivered", e.keys_if_undelivered);
  p.numbers("backoff_schedule", e.backoff_schedule);
  p.close();
}

void put(Printer& p, const WatchKey& k) {
  p.open("WatchKey");
  p.bytes("key", k.key);
  p.close();
}

void put(Printer& p, const KvEntry& e) {
  p.open("KvEntry");
  p.bytes("key", e.key);
  p.bytes("value", e.value);
  p.enumeration("encoding", e.encoding, value_encoding_name);
  p.bytes("versionstamp", e.versionstamp);
  p.close();
}

void put(Printer& p, const ReadRangeOutput& r) {
  p.open("ReadRangeOutput");
  p.messages("values", r.values, [&](const KvEntry& e) { put(p, e); });
  p.close();
}

void put(Printer& p, const WatchKeyOutput& k) {
  p.open("WatchKeyOutput");
  p.boolean("changed", k.changed);
  p.optional("entry", k.entry, [&](const KvEntry& e) { put(p, e); });
  p.close();
}

// Renders every element of a repeated field with the matching put().
template <class T>
auto each(Printer& p) {
  // Holds the printer by reference, so the returned callback must not outlive it; the callers use
  // it up within a single messages() call.
  return [&p](const T& item) { put(p, item); };
}

}  // namespace

std::string render(const SnapshotRead& m) {
  Printer p;
  p.open("SnapshotRead");
  p.messages("ranges", m.ranges, each<ReadRange>(p));
  p.close();
  return std::move(p).take();
}

std::string render(const AtomicWrite& m) {
  Printer p;
  p.open("AtomicWrite");
  p.messages("checks", m.checks, each<Check>(p));
  p.messages("mutations", m.mutations, each<Mutation>(p));
  p.messages("enqueues", m.enqueues, each<Enqueue>(p));
  p.close();
  return std::move(p).take();
}

// A watch on the single key "a" gives "Watch {", then "keys: [" indented by 4, "WatchKey {" by 8
// and "key: [97]," by 12, followed by the closing lines at 8, 4 and 0. No line break follows the
// last brace.
std::string render(const Watch& m) {
  Printer p;
  p.open("Watch");
  p.messages("keys", m.keys, each<WatchKey>(p));
  p.close();
  return std::move(p).take();
}

std::string render(const SnapshotReadOutput& m) {
  Printer p;
  p.open("SnapshotReadOutput");
  p.messages("ranges", m.ranges, each<ReadRangeOutput>(p));
  p.boolean("read_disabled", m.read_disabled);
  p.boolean("read_is_strongly_consistent", m.read_is_strongly_consistent);
  p.enumeration("status", m.status, snapshot_read_status_name);
  p.close();
  return std::move(p).take();
}

std::string render(const AtomicWriteOutput& m) {
  Printer p;
  p.open("AtomicWriteOutput");
  p.enumeration("status", m.status, atomic_write_status_name);
  p.bytes("versionstamp", m.versionstamp);
  p.numbers("failed_checks", m.failed_checks);
  p.close();
  return std::move(p).take();
}

std::string render(const WatchOutput& m) {
  Printer p;
  p.open("WatchOutput");
  // Printed as a plain number, unlike the status of the other two results, which goes through a
  // name function.
  p.integer("status", m.status);
  p.messages("keys", m.keys, each<WatchKeyOutput>(p));
  p.close();
  return std::move(p).take();
}

}  // namespace kv::pb
