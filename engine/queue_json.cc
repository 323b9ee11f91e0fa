#include "engine/queue_json.h"

#include <charconv>
#include <exception>

#include <nlohmann/json.hpp>

namespace kv {

namespace {

template <class Uint>
void append_uint(std::string& out, Uint n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 20 digits always suffice for 64 bits
  out.append(buf, end);
}

template <class Uint>
std::string uint_array_json(std::span<const Uint> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    append_uint(out, values[i]);
  }
  out.push_back(']');
  return out;
}

using Json = nlohmann::json;

// A number token as shown in a description; a long one is cut.
std::string shown(const std::string& token) {
  constexpr size_t kMax = 40;
  return token.size() <= kMax ? token : token.substr(0, kMax) + "...";
}

// The SAX events of the parser, turned into checks of one expected shape
// (`Shape` says what is expected where and takes the integers). Every
// event the shape does not allow stops the parse with a description of
// what was found; `parse_error` keeps the parser's own message. Depth is
// counted here, so deep nesting never recurses.
template <class Shape>
class ShapeReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return unexpected("null"); }
  bool boolean(bool b) { return unexpected(b ? "boolean true" : "boolean false"); }
  bool number_integer(number_integer_t n) {
    // The parser reports only texts with a minus sign here; "-0" is zero.
    if (n == 0) return shape().uint(0);
    return out_of_range("integer " + std::to_string(n));
  }
  bool number_unsigned(number_unsigned_t n) { return shape().uint(n); }
  bool number_float(number_float_t, const string_t& token) {
    // An integer beyond 64 bits comes as a float; describe it as the
    // integer it is.
    if (token.find_first_of(".eE") == std::string::npos) {
      return out_of_range("integer " + shown(token));
    }
    return unexpected("floating point " + shown(token));
  }
  bool string(string_t&) { return unexpected("string"); }
  bool binary(binary_t&) { return unexpected("binary"); }
  bool start_object(std::size_t) { return unexpected("object"); }
  bool key(string_t&) { return unexpected("object"); }
  bool end_object() { return unexpected("object"); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    description_ = e.what();
    return false;
  }

  std::string& description() { return description_; }

 protected:
  bool unexpected(const std::string& found) {
    description_ = "invalid type: " + found + ", expected " + shape().expected();
    return false;
  }
  // An integer where integers belong, but outside their range.
  bool out_of_range(const std::string& found) {
    if (!shape().wants_integer()) return unexpected(found);
    description_ = "invalid value: " + found + ", expected " + shape().expected();
    return false;
  }

  int depth_ = 0;  // arrays open around the next value

 private:
  Shape& shape() { return static_cast<Shape&>(*this); }

  std::string description_;
};

// backoff_schedule := null | "[" [ u64 ("," u64)* ] "]"
class ScheduleReader final : public ShapeReader<ScheduleReader> {
 public:
  bool null() {
    if (depth_ != 0) return ShapeReader::null();
    is_null = true;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ != 0) return unexpected("array");
    depth_ = 1;
    return true;
  }
  bool end_array() {
    depth_ = 0;
    return true;
  }

  bool wants_integer() const { return depth_ == 1; }
  const char* expected() const {
    return depth_ == 0 ? "an array of unsigned integers or null" : "an unsigned 64-bit integer";
  }
  bool uint(uint64_t n) {
    if (depth_ != 1) return unexpected("integer " + std::to_string(n));
    delays.push_back(n);
    return true;
  }

  bool is_null = false;
  std::vector<uint64_t> delays;
};

// keys_if_undelivered := "[" [ key ("," key)* ] "]"
// key := "[" [ byte ("," byte)* ] "]"
class KeysReader final : public ShapeReader<KeysReader> {
 public:
  bool start_array(std::size_t) {
    if (depth_ == 2) return unexpected("array");
    if (depth_ == 1) keys.emplace_back();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool wants_integer() const { return depth_ == 2; }
  const char* expected() const {
    switch (depth_) {
      case 0: return "an array of keys";
      case 1: return "a key (an array of bytes)";
      default: return "a byte (an integer from 0 to 255)";
    }
  }
  bool uint(uint64_t n) {
    if (depth_ != 2) return unexpected("integer " + std::to_string(n));
    if (n > 255) return out_of_range("integer " + std::to_string(n));
    keys.back().push_back(static_cast<char>(n));
    return true;
  }

  std::vector<std::string> keys;
};

// Runs the parser over `text` with `reader`. The parser reports its
// failures to the reader rather than throwing; anything thrown all the
// same (allocation) is caught here, so no exception leaves this file.
template <class Reader>
Result<void, QueueJsonError> parse(std::string_view text, Reader& reader) {
  try {
    if (Json::sax_parse(text.begin(), text.end(), &reader)) return {};
    if (reader.description().empty()) reader.description() = "invalid JSON";
    return Err{QueueJsonError{std::move(reader.description())}};
  } catch (const std::exception& e) {
    return Err{QueueJsonError{e.what()}};
  }
}

}  // namespace

std::string backoff_schedule_json(std::span<const uint32_t> delays_ms) {
  return uint_array_json(delays_ms);
}

std::string remaining_schedule_json(std::span<const uint64_t> delays_ms) {
  return uint_array_json(delays_ms);
}

std::string keys_if_undelivered_json(std::span<const std::string_view> keys) {
  std::string out = "[";
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('[');
    for (size_t i = 0; i < keys[k].size(); ++i) {
      if (i) out.push_back(',');
      append_uint(out, static_cast<uint8_t>(keys[k][i]));
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

Result<std::optional<std::vector<uint64_t>>, QueueJsonError> read_backoff_schedule(
    std::string_view text) {
  ScheduleReader reader;
  TRY_VOID(parse(text, reader));
  if (reader.is_null) return std::optional<std::vector<uint64_t>>();
  return std::optional<std::vector<uint64_t>>(std::move(reader.delays));
}

Result<std::vector<std::string>, QueueJsonError> read_keys_if_undelivered(std::string_view text) {
  KeysReader reader;
  TRY_VOID(parse(text, reader));
  return std::move(reader.keys);
}

}  // namespace kv
