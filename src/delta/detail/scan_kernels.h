// The inner loops of the block index and the scan, with their vector forms
// in scan_kernels.cpp: the sums of a whole window (every block the publisher
// indexes, every block the scan jumps to) and the scan's per-window test (the
// two sums as the scan keeps them, and the bitmap that says whether a
// window's weak checksum may belong to a block still sought).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ql::delta::detail {

// A window's two sums. Only their low 16 bits count (they are the
// RollingChecksum's sums modulo 2^16); the upper bits are whatever the
// wrapping arithmetic leaves, which keeps the low bits right.
struct WindowSums {
    uint32_t a = 0;
    uint32_t b = 0;

    static WindowSums of(uint32_t weak) { return {weak & 0xFFFFu, weak >> 16}; }
    uint32_t weak() const { return (a & 0xFFFFu) | (b << 16); }
    // RollingChecksum::roll, on sums that live in registers.
    void roll(unsigned char leaving, unsigned char entering, uint32_t window) {
        a += uint32_t{entering} - uint32_t{leaving};
        b += a - window * uint32_t{leaving};
    }
};

// The sums of `length` bytes from scratch, as RollingChecksum defines them,
// by the fastest form this processor runs.
WindowSums sum_window(unsigned char const* bytes, size_t length);
// The same by every form this build has that this processor runs (the
// plain loop first): the tests hold each one to the definition.
std::vector<WindowSums> sum_window_every_form(unsigned char const* bytes, size_t length);

// Spreads a weak checksum over 32 bits with 16-bit multiplications, which
// the vector kernel has for eight windows at once: the checksum's low half is
// a plain byte sum, whose high bits alone would crowd into few slots on
// text-like data.
inline constexpr uint32_t kFilterMultiplierA = 0x9E37;
inline constexpr uint32_t kFilterMultiplierB = 0x79B1;
inline uint32_t filter_hash(uint32_t weak) {
    uint32_t const a = weak & 0xFFFFu;
    uint32_t const b = weak >> 16;
    uint32_t const high = (b ^ (a * kFilterMultiplierA)) & 0xFFFFu;
    uint32_t const low = (a ^ (b * kFilterMultiplierB)) & 0xFFFFu;
    return high << 16 | low;
}

// A blocked Bloom filter: each checksum sets two bits in one 64-bit word,
// the word chosen by the hash's top bits and the bits by its low twelve. A
// window is tested with one load: a clear bit among its two proves that no
// block sought has its checksum; both set send it on to the table. Two bits
// in one word let far fewer windows through than one bit in the same memory.
struct WindowFilter {
    uint64_t const* words = nullptr;
    unsigned shift = 32;  // 32 - log2(number of words)

    static uint64_t bits_of(uint32_t hash) { return uint64_t{1} << (hash & 63) | uint64_t{1} << ((hash >> 6) & 63); }
    static bool holds(uint64_t word, uint32_t hash) { return (word >> (hash & 63)) & (word >> ((hash >> 6) & 63)) & 1; }
    uint32_t word_of(uint32_t hash) const { return hash >> shift; }
    bool may_hold(uint32_t weak) const {
        uint32_t const hash = filter_hash(weak);
        return holds(words[word_of(hash)], hash);
    }
};

// From the window at `at` (already tested), passes over the following
// windows whose filter bits are clear, eight at a time, while a whole group
// of eight lies at or before `last_start`. Returns the first window whose bit
// is set, or else the last window passed over (`at` itself when none was),
// with `sums` moved to it; the caller tests the returned window again.
// `bytes` holds the data from the window at `at` to `last_start + window`.
// Without a vector unit it moves nothing and the scalar loop does the work.
size_t skip_windows_without_candidates(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                                       WindowSums& sums, WindowFilter const& filter);

}  // namespace ql::delta::detail
