// The inner loops of the block index and the scan, with their vector forms
// in scan_kernels.cpp: the sums of a whole window (every block the publisher
// indexes, every window the scan starts rolling from) and the scan's
// per-window test (the two sums as the scan keeps them, and whether the
// window is an anchor).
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

// Anchors. A window is an anchor when a mix of its weak checksum has its top
// kAnchorBits bits clear: about one window in 512 on varied data, chosen by
// the window's bytes alone, so the same bytes are an anchor wherever they
// lie. The index names, for each block, the first anchor at or after the
// block's start; the scan looks blocks up at anchors only, instead of at
// every byte.
//
// The mix spreads the checksum over 32 bits (one round of shifts and a
// multiplication, which the vector kernels have for eight windows at once).
// The checksum's low half is a plain byte sum, which crowds into a third of
// its range on random data; its top bits alone would make far more (or
// fewer) anchors than one in 512. Fewer anchors (ten bits) would leave one
// block in 55 without an anchor within reach; more (eight bits) cost a
// tenth of the scan's speed in table probes.
inline constexpr unsigned kAnchorBits = 9;
inline constexpr uint32_t kAnchorMultiplier = 0x045D9F3B;
inline uint32_t anchor_hash(uint32_t weak) {
    uint32_t const mixed = (weak ^ (weak >> 16)) * kAnchorMultiplier;
    return mixed ^ (mixed >> 16);
}
inline bool is_anchor(uint32_t weak) {
    return anchor_hash(weak) >> (32 - kAnchorBits) == 0;
}

// From the window at `at` (already tested), passes over the following
// windows that are not anchors, a group at a time (eight or sixteen), while
// a whole group lies at or before `last_start`. Returns the first anchor, or
// else the last window passed over (`at` itself when none was), with `sums`
// moved to it; the caller tests the returned window again. `bytes` holds the
// data from the window at `at` to `last_start + window`, and `window` is a
// power of two. Without a vector unit it moves nothing and the scalar loop
// does the work.
size_t skip_to_anchor(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window, WindowSums& sums);

// Moves from the window at `at` (not yet tested; `sums` are its sums) to the
// first anchor at or after it, or to `last_start`, and returns its start
// with `sums` moved along: skip_to_anchor a group at a time, and the few
// windows left before `last_start` one at a time on sums in registers.
size_t next_anchor(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window, WindowSums& sums);

// Every form of skip_to_anchor this build has that this processor runs, the
// one it uses first: the tests hold each one to is_anchor.
using SkipToAnchor = size_t (*)(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                                WindowSums& sums);
std::vector<SkipToAnchor> skip_to_anchor_every_form();

}  // namespace ql::delta::detail
