// Diagnostic log lines: written to standard output only when a call's
// logging flag is true, each line whole, under one process-wide lock, so
// lines of concurrent calls never mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::js {

// Writes `line` (which ends with "\n") to standard output as one unit.
void write_log_line(std::string_view line);

// A string in double quotes with backslash escapes.
std::string quoted(std::string_view s);

// An optional value: "None", or "Some(\n    <value>,\n)".
std::string render_optional(const std::optional<std::string>& rendered);

}  // namespace kv::js
