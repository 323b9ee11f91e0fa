// Test helpers shared by the V8 codec and Sum operand tests: hex conversion
// and the fixtures that Node's own serializer wrote to
// test/fixtures/v8/values.json (made by make_fixtures.js beside it).
//
// Thread-safety: none needed; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string source_dir() {
  const char* dir = std::getenv("KV_SOURCE_DIR");
  return dir ? dir : ".";
}

// Fixture name -> serialized bytes. The file is one flat JSON object whose
// keys and values are plain strings (written by make_fixtures.js), so its
// quoted strings, taken in pairs, are the entries.
inline const std::map<std::string, std::string>& node_fixtures() {
  static const std::map<std::string, std::string> fixtures = [] {
    std::ifstream in(source_dir() + "/test/fixtures/v8/values.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<std::string> strings;
    for (size_t open = s.find('"'); open != std::string::npos; open = s.find('"', open)) {
      size_t close = s.find('"', open + 1);
      if (close == std::string::npos) break;
      strings.push_back(s.substr(open + 1, close - open - 1));
      open = close + 1;
    }
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) out[strings[i]] = from_hex(strings[i + 1]);
    return out;
  }();
  return fixtures;
}

inline const std::string& node_fixture(const std::string& name) {
  static const std::string missing;
  auto it = node_fixtures().find(name);
  if (it == node_fixtures().end()) {
    ADD_FAILURE() << "no fixture " << name << " in " << source_dir()
                  << "/test/fixtures/v8/values.json";
    return missing;
  }
  return it->second;
}

}  // namespace kv::testing
