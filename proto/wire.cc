/*
 * Maps each wire type to its enumerator's spelling.
 */
#include "proto/wire.h"

namespace kv::pb::wire {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by values cast from outside the enumeration, such as 6 or 7.
  return "?";
}

}  // namespace kv::pb::wire
