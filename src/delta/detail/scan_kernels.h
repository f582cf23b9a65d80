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

// Spreads a weak checksum over 32 bits (one round of shifts and a
// multiplication, which the vector kernels have for eight windows at once).
// The checksum's low half is a plain byte sum, which crowds into a third of
// its range on random data; used as it is, or mixed only within its halves,
// it would choose the filter's words and bits together and let about three
// times as many windows through.
inline constexpr uint32_t kFilterMultiplier = 0x045D9F3B;
inline uint32_t filter_hash(uint32_t weak) {
    uint32_t const mixed = (weak ^ (weak >> 16)) * kFilterMultiplier;
    return mixed ^ (mixed >> 16);
}

// A blocked Bloom filter: each checksum sets three bits in one 32-bit word,
// the word chosen by the hash's top bits and the bits by its low fifteen. A
// window is tested with one load: a clear bit among its three proves that no
// block sought has its checksum; all set send it on to the table. Several
// bits in one word let far fewer windows through than one bit in the same
// memory, and words of 32 bits let the vector kernels fetch eight or sixteen
// at once.
struct WindowFilter {
    uint32_t const* words = nullptr;
    unsigned shift = 32;  // 32 - log2(number of words)

    static uint32_t bits_of(uint32_t hash) {
        return uint32_t{1} << (hash & 31) | uint32_t{1} << ((hash >> 5) & 31) | uint32_t{1} << ((hash >> 10) & 31);
    }
    static bool holds(uint32_t word, uint32_t hash) {
        return (word >> (hash & 31)) & (word >> ((hash >> 5) & 31)) & (word >> ((hash >> 10) & 31)) & 1;
    }
    uint32_t word_of(uint32_t hash) const { return hash >> shift; }
    bool may_hold(uint32_t weak) const {
        uint32_t const hash = filter_hash(weak);
        return holds(words[word_of(hash)], hash);
    }
};

// From the window at `at` (already tested), passes over the following
// windows whose filter bits are clear, a group at a time (eight or sixteen),
// while a whole group lies at or before `last_start`. Returns the first
// window whose bit is set, or else the last window passed over (`at` itself
// when none was), with `sums` moved to it; the caller tests the returned
// window again. `bytes` holds the data from the window at `at` to
// `last_start + window`, and `window` is a power of two. Without a vector
// unit it moves nothing and the scalar loop does the work.
size_t skip_windows_without_candidates(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                                       WindowSums& sums, WindowFilter const& filter);

// Every form of it this build has that this processor runs, the one above
// uses first: the tests hold each one to the filter.
using SkipWindows = size_t (*)(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                               WindowSums& sums, WindowFilter const& filter);
std::vector<SkipWindows> skip_windows_every_form();

}  // namespace ql::delta::detail
