// The vector forms of the inner loops, with SSE2, which every 64-bit x86
// processor has (so no run-time choice is needed, on Windows either);
// elsewhere plain loops.
//
// sum_window, sixteen bytes at a time: a block's b is the sum over its
// chunks of 16 * (the bytes of all chunks before) + the chunk's bytes weighted
// 16..1, which the chunk gives by a multiply-add; what is left past the last
// whole chunk is added by the definition (each earlier byte's weight grows by
// the bytes added after it).
//
// The scan's kernel, eight windows at a time with SSE2 and sixteen with AVX2
// (chosen at run time), passing over windows that are not anchors (a test
// in registers, no memory touched): the windows after the one at `at` follow from it by
// prefix sums over the bytes that leave and enter, in 16-bit lanes (the sums
// count modulo 2^16). With d_t = entering_t - leaving_t and D its inclusive
// prefix sum, the window t + 1 after `at` has
//   a_(t+1) = a + D_t
//   b_(t+1) = b + (t + 1) a + prefix(D - window * leaving)_t
// so that no window waits for a chain of rolls before it.
#include "delta/detail/scan_kernels.h"

#include <bit>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
#include <emmintrin.h>
#define QL_DELTA_SSE2 1
// Where the compiler can build one function for AVX2 and ask the processor
// at run time (GCC and clang, on Windows too), sum_window takes 32 bytes at
// a time with it: the publisher sums every block of every large file.
#if defined(__GNUC__)
#include <immintrin.h>
#define QL_DELTA_AVX2 1
#endif
#endif

namespace ql::delta::detail {

namespace {

// Extends the sums of a window by `length` more bytes at its end.
WindowSums extend_window(WindowSums sums, unsigned char const* bytes, size_t length) {
    uint32_t a = sums.a;
    uint32_t b = sums.b + static_cast<uint32_t>(length) * sums.a;
    uint32_t weight = static_cast<uint32_t>(length);
    for (size_t i = 0; i < length; ++i, --weight) {
        a += bytes[i];
        b += weight * bytes[i];
    }
    return {a, b};
}

}  // namespace

#ifdef QL_DELTA_SSE2
namespace {

// The inclusive prefix sum of eight 16-bit lanes.
inline __m128i prefix_sum(__m128i lanes) {
    lanes = _mm_add_epi16(lanes, _mm_slli_si128(lanes, 2));
    lanes = _mm_add_epi16(lanes, _mm_slli_si128(lanes, 4));
    return _mm_add_epi16(lanes, _mm_slli_si128(lanes, 8));
}

// The last lane in every lane.
inline __m128i last_lane(__m128i lanes) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(lanes, 0xFF), 0xFF);
}

// anchor_hash of four weak checksums in 32-bit lanes (SSE2 multiplies
// only two 32-bit lanes at a time).
inline __m128i anchor_hash_four(__m128i weak, __m128i multiplier) {
    __m128i const spread = _mm_xor_si128(weak, _mm_srli_epi32(weak, 16));
    __m128i const even = _mm_mul_epu32(spread, multiplier);
    __m128i const odd = _mm_mul_epu32(_mm_srli_epi64(spread, 32), multiplier);
    __m128i const mixed = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    return _mm_xor_si128(mixed, _mm_srli_epi32(mixed, 16));
}

// Which of the four hashes in the 32-bit lanes are anchors, as bits 0-3.
inline unsigned anchors_four(__m128i hashes) {
    __m128i const top = _mm_srli_epi32(hashes, 32 - kAnchorBits);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(top, _mm_setzero_si128()))));
}

}  // namespace

#ifdef QL_DELTA_AVX2
namespace {

// The sum of four 64-bit lanes, modulo 2^32.
__attribute__((target("avx2"))) uint32_t lanes_64(__m256i lanes) {
    __m128i const half = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half))));
}

// The same sums, 32 bytes a chunk: the weights 32..1 fit in signed bytes, so
// one multiply-add of bytes gives pairs of weighted bytes (at most
// 2 * 255 * 32, no saturation), and a second one the chunk's four sums.
__attribute__((target("avx2"))) WindowSums sum_window_avx2(unsigned char const* bytes, size_t length) {
    size_t const chunks = length / 32;
    __m256i const zero = _mm256_setzero_si256();
    __m256i const weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                             13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    __m256i const ones = _mm256_set1_epi16(1);
    __m256i bytes_before = zero;  // four 64-bit lanes; their sum counts
    __m256i before_totals = zero;
    __m256i chunks_weighted = zero;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
        __m256i const data = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(bytes + 32 * chunk));
        before_totals = _mm256_add_epi64(before_totals, bytes_before);
        bytes_before = _mm256_add_epi64(bytes_before, _mm256_sad_epu8(data, zero));
        chunks_weighted =
            _mm256_add_epi32(chunks_weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(data, weights), ones));
    }
    __m128i weighted =
        _mm_add_epi32(_mm256_castsi256_si128(chunks_weighted), _mm256_extracti128_si256(chunks_weighted, 1));
    weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, 0x4E));
    weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, 0xB1));
    uint32_t const a = lanes_64(bytes_before);
    uint32_t const b = 32 * lanes_64(before_totals) + static_cast<uint32_t>(_mm_cvtsi128_si32(weighted));
    return extend_window({a, b}, bytes + 32 * chunks, length - 32 * chunks);
}

// The inclusive prefix sum of sixteen 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i prefix_sum_16(__m256i lanes) {
    lanes = _mm256_add_epi16(lanes, _mm256_slli_si256(lanes, 2));
    lanes = _mm256_add_epi16(lanes, _mm256_slli_si256(lanes, 4));
    lanes = _mm256_add_epi16(lanes, _mm256_slli_si256(lanes, 8));
    // The low half's last lane, added to every lane of the high half.
    __m256i const carry = _mm256_permute2x128_si256(lanes, lanes, 0x08);
    return _mm256_add_epi16(lanes, _mm256_shuffle_epi32(_mm256_shufflehi_epi16(carry, 0xFF), 0xFF));
}

// The last of sixteen 16-bit lanes in every lane.
__attribute__((target("avx2"))) inline __m256i last_lane_16(__m256i lanes) {
    return _mm256_shuffle_epi32(_mm256_shufflehi_epi16(_mm256_permute4x64_epi64(lanes, 0xFF), 0xFF), 0xFF);
}

// anchor_hash of eight weak checksums in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i anchor_hash_eight(__m256i weak, __m256i multiplier) {
    __m256i const mixed = _mm256_mullo_epi32(_mm256_xor_si256(weak, _mm256_srli_epi32(weak, 16)), multiplier);
    return _mm256_xor_si256(mixed, _mm256_srli_epi32(mixed, 16));
}

// Which of the eight hashes in 32-bit lanes are anchors, as a lane mask.
__attribute__((target("avx2"))) inline unsigned anchors_eight(__m256i hashes) {
    __m256i const top = _mm256_srli_epi32(hashes, 32 - kAnchorBits);
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(top, _mm256_setzero_si256()))));
}

// The scan's kernel sixteen windows at a time: the same prefix sums in the
// 16-bit lanes of both halves (the low half's totals carried into the high
// half), and the anchor test in each 32-bit lane.
__attribute__((target("avx2"))) size_t skip_to_anchor_avx2(unsigned char const* bytes, size_t at, size_t last_start,
                                                           uint32_t window, WindowSums& sums) {
    if (last_start < at + 16) return at;
    __m128i const window_shift = _mm_cvtsi32_si128(std::countr_zero(window));
    __m256i const steps = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    __m256i const multiplier = _mm256_set1_epi32(static_cast<int>(kAnchorMultiplier));
    __m256i a = _mm256_set1_epi16(static_cast<short>(sums.a));
    __m256i b = _mm256_set1_epi16(static_cast<short>(sums.b));

    while (at + 16 <= last_start) {
        __m256i const leaving = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + at)));
        __m256i const entering =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + at + window)));
        __m256i const sum_a = prefix_sum_16(_mm256_sub_epi16(entering, leaving));
        __m256i const sum_b = prefix_sum_16(_mm256_sub_epi16(sum_a, _mm256_sll_epi16(leaving, window_shift)));
        __m256i const next_a = _mm256_add_epi16(a, sum_a);
        __m256i const next_b = _mm256_add_epi16(_mm256_add_epi16(b, sum_b), _mm256_mullo_epi16(steps, a));

        // The weak checksums of windows 0-3 and 8-11, then 4-7 and 12-15
        // (the unpacks stay in their halves), and anchor_hash of each.
        unsigned const first_lanes =
            anchors_eight(anchor_hash_eight(_mm256_unpacklo_epi16(next_a, next_b), multiplier));
        unsigned const second_lanes =
            anchors_eight(anchor_hash_eight(_mm256_unpackhi_epi16(next_a, next_b), multiplier));
        if ((first_lanes | second_lanes) != 0) {
            unsigned const candidates =
                (first_lanes & 0xFu) | (second_lanes & 0xFu) << 4 | (first_lanes >> 4) << 8 | (second_lanes >> 4) << 12;
            unsigned const lane = static_cast<unsigned>(std::countr_zero(candidates));
            uint16_t lanes_a[16];
            uint16_t lanes_b[16];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes_a), next_a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes_b), next_b);
            sums.a = lanes_a[lane];
            sums.b = lanes_b[lane];
            return at + lane + 1;
        }
        // The last window's sums, for the next sixteen.
        a = last_lane_16(next_a);
        b = last_lane_16(next_b);
        at += 16;
    }
    sums.a = static_cast<uint32_t>(_mm256_extract_epi16(a, 0)) & 0xFFFFu;
    sums.b = static_cast<uint32_t>(_mm256_extract_epi16(b, 0)) & 0xFFFFu;
    return at;
}

bool processor_has_avx2() {
    static bool const has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace
#endif

WindowSums sum_window_sse2(unsigned char const* bytes, size_t length) {
    size_t const chunks = length / 16;
    __m128i const zero = _mm_setzero_si128();
    __m128i const weights_first = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    __m128i const weights_second = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i bytes_before = zero;  // two 64-bit lanes; their sum counts
    __m128i chunks_weighted = zero;
    __m128i before_totals = zero;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
        __m128i const data = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + 16 * chunk));
        before_totals = _mm_add_epi64(before_totals, bytes_before);
        bytes_before = _mm_add_epi64(bytes_before, _mm_sad_epu8(data, zero));
        chunks_weighted = _mm_add_epi32(chunks_weighted,
                                        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(data, zero), weights_first),
                                                      _mm_madd_epi16(_mm_unpackhi_epi8(data, zero), weights_second)));
    }
    // Horizontal sums; only the low 32 bits of each lane count.
    auto lanes_32 = [](__m128i lanes) {
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(lanes));
    };
    auto lanes_64 = [](__m128i lanes) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(lanes, _mm_unpackhi_epi64(lanes, lanes))));
    };
    uint32_t const a = lanes_64(bytes_before);
    uint32_t const before = lanes_64(before_totals);
    uint32_t const b = 16 * before + lanes_32(chunks_weighted);
    return extend_window({a, b}, bytes + 16 * chunks, length - 16 * chunks);
}

WindowSums sum_window(unsigned char const* bytes, size_t length) {
#ifdef QL_DELTA_AVX2
    if (processor_has_avx2()) return sum_window_avx2(bytes, length);
#endif
    return sum_window_sse2(bytes, length);
}

std::vector<WindowSums> sum_window_every_form(unsigned char const* bytes, size_t length) {
    std::vector<WindowSums> forms{extend_window({}, bytes, length), sum_window_sse2(bytes, length)};
#ifdef QL_DELTA_AVX2
    if (processor_has_avx2()) forms.push_back(sum_window_avx2(bytes, length));
#endif
    return forms;
}

namespace {

size_t skip_to_anchor_sse2(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window,
                           WindowSums& sums) {
    if (last_start < at + 8) return at;
    __m128i const zero = _mm_setzero_si128();
    // window * leaving modulo 2^16: a shift, since the window is a power of
    // two (a count of 16 or more gives 0, which is right too).
    __m128i const window_shift = _mm_cvtsi32_si128(std::countr_zero(window));
    __m128i const steps = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    __m128i const multiplier = _mm_set1_epi32(static_cast<int>(kAnchorMultiplier));
    __m128i a = _mm_set1_epi16(static_cast<short>(sums.a));
    __m128i b = _mm_set1_epi16(static_cast<short>(sums.b));

    while (at + 8 <= last_start) {
        __m128i const leaving = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(bytes + at)), zero);
        __m128i const entering =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(bytes + at + window)), zero);
        __m128i const sum_a = prefix_sum(_mm_sub_epi16(entering, leaving));
        __m128i const sum_b = prefix_sum(_mm_sub_epi16(sum_a, _mm_sll_epi16(leaving, window_shift)));
        __m128i const next_a = _mm_add_epi16(a, sum_a);
        __m128i const next_b = _mm_add_epi16(_mm_add_epi16(b, sum_b), _mm_mullo_epi16(steps, a));

        // anchor_hash of the eight windows' weak checksums (low half
        // first, as the lanes are little-endian).
        unsigned const candidates = anchors_four(anchor_hash_four(_mm_unpacklo_epi16(next_a, next_b), multiplier)) |
                                    anchors_four(anchor_hash_four(_mm_unpackhi_epi16(next_a, next_b), multiplier)) << 4;
        if (candidates != 0) {
            // The first window whose bit is set, with its sums.
            unsigned const lane = static_cast<unsigned>(std::countr_zero(candidates));
            alignas(16) uint16_t lanes_a[8];
            alignas(16) uint16_t lanes_b[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes_a), next_a);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes_b), next_b);
            sums.a = lanes_a[lane];
            sums.b = lanes_b[lane];
            return at + lane + 1;
        }

        b = _mm_add_epi16(_mm_add_epi16(b, last_lane(sum_b)), _mm_slli_epi16(a, 3));
        a = _mm_add_epi16(a, last_lane(sum_a));
        at += 8;
    }
    sums.a = static_cast<uint32_t>(_mm_cvtsi128_si32(a)) & 0xFFFFu;
    sums.b = static_cast<uint32_t>(_mm_cvtsi128_si32(b)) & 0xFFFFu;
    return at;
}

}  // namespace

size_t skip_to_anchor(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window, WindowSums& sums) {
#ifdef QL_DELTA_AVX2
    if (processor_has_avx2()) return skip_to_anchor_avx2(bytes, at, last_start, window, sums);
#endif
    return skip_to_anchor_sse2(bytes, at, last_start, window, sums);
}

std::vector<SkipToAnchor> skip_to_anchor_every_form() {
    std::vector<SkipToAnchor> forms{skip_to_anchor_sse2};
#ifdef QL_DELTA_AVX2
    if (processor_has_avx2()) forms.insert(forms.begin(), skip_to_anchor_avx2);
#endif
    return forms;
}

#else

WindowSums sum_window(unsigned char const* bytes, size_t length) {
    return extend_window({}, bytes, length);
}

std::vector<WindowSums> sum_window_every_form(unsigned char const* bytes, size_t length) {
    return {extend_window({}, bytes, length)};
}

size_t skip_to_anchor(unsigned char const*, size_t at, size_t, uint32_t, WindowSums&) {
    return at;
}

std::vector<SkipToAnchor> skip_to_anchor_every_form() {
    return {skip_to_anchor};
}

#endif

size_t next_anchor(unsigned char const* bytes, size_t at, size_t last_start, uint32_t window, WindowSums& sums) {
    WindowSums rolling = sums;
    while (!is_anchor(rolling.weak()) && at != last_start) {
        size_t const passed = skip_to_anchor(bytes, at, last_start, window, rolling);
        if (passed != at) {
            at = passed;
            continue;
        }
        rolling.roll(bytes[at], bytes[at + window], window);
        ++at;
    }
    sums = rolling;
    return at;
}

}  // namespace ql::delta::detail
