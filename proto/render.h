// Readable multi-line rendering of messages for diagnostic log lines:
// names the message, every field and every enumeration value (an unnamed
// enumeration number is shown bare). The form is fixed so log lines are
// deterministic:
//   - a message is its name, " {", one "field: value," line per field
//     (every field, defaults included), and "}", nested levels indented by
//     four spaces;
//   - bytes and repeated numbers are a one-line list of decimal numbers,
//     e.g. [1, 2] or [] (bytes as unsigned byte values);
//   - a repeated message field is "[", one element per line, each followed
//     by ",", then "]"; an empty one is "[]";
//   - an optional message is "None" or "Some(", the message, "),";
//   - the text has no trailing newline.
// For example:
//   SnapshotRead {
//       ranges: [
//           ReadRange {
//               start: [1, 2],
//               end: [],
//               limit: 10,
//               reverse: false,
//           },
//       ],
//   }
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "proto/messages.h"

namespace kv::pb {

std::string render(const SnapshotRead& m);
std::string render(const AtomicWrite& m);
std::string render(const Watch& m);
std::string render(const SnapshotReadOutput& m);
std::string render(const AtomicWriteOutput& m);
std::string render(const WatchOutput& m);

}  // namespace kv::pb
