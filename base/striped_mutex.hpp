#pragma once
// A fixed set of mutexes shared by many small objects, each of which locks
// the one its address picks: an object that is mostly idle and rarely
// contended pays no 40-byte mutex of its own. Two objects may share a
// stripe, so a holder must not take another stripe's lock meanwhile.

#include <cstddef>
#include <cstdint>
#include "base/mutex.hpp"

namespace base {

class StripedMutex {
 public:
  static Mutex& For(const void* owner) {
    static Mutex stripes[kStripes];
    // Objects are at least 16-byte aligned: the low bits say nothing.
    const auto bits = reinterpret_cast<uintptr_t>(owner) >> 4;
    return stripes[(bits ^ (bits >> 8)) % kStripes];
  }

 private:
  static constexpr size_t kStripes = 257;
};

}  // namespace base
