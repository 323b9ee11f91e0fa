// Readable multi-line rendering of messages for diagnostic log lines:
// names the message, every field and every enumeration value (an unnamed
// enumeration number is shown bare); bytes are shown quoted with escapes.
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
