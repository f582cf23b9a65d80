// Sums of sizes that come from outside (a file list, a server's headers):
// a hostile value near 2^64 must not wrap a total into something small, so
// such sums stop at the largest value instead.
#pragma once

#include <cstdint>
#include <limits>

namespace ql {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
    return sum;
}

}  // namespace ql
