// The fallback of a grouped commit: a group runs as one transaction, and
// if that transaction itself fails (nothing of the group stored), each
// member runs again in a transaction of its own, so that no member's
// outcome depends on the members it happened to be grouped with.
#pragma once

#include <cstddef>

namespace kv {

// `together(bool* failed)` runs the whole group and gives one entry per
// member, setting `*failed` when the group's own transaction failed;
// `alone(i)` runs member `i` by itself and gives its entry. A group of one
// is not run again: alone, it would fail the same way.
template <class Together, class Alone>
auto together_else_each_alone(size_t members, Together&& together, Alone&& alone) {
  bool failed = false;
  auto entries = together(&failed);
  if (!failed || members < 2) return entries;
  for (size_t i = 0; i < members; ++i) entries[i] = alone(i);
  return entries;
}

}  // namespace kv
