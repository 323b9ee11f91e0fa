// The text forms of errors on their way to JavaScript: the Node-API status
// names used as `code`, and the rendering of an error's causes.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::js {

// The status name used as `code`, e.g. "BigintExpected"; "Unknown" for a
// value outside the table.
std::string_view status_name(int status);

// The text followed, when there are causes, by "\n\nCaused by:" and one
// line per cause: four spaces before a single cause, "{index:>5}: " before
// each of several; further lines of a cause are indented to match.
std::string render_error_text(std::string_view text, const std::vector<std::string>& causes);

}  // namespace kv::js
