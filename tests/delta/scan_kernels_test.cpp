// The scan's inner loops against their plain definitions: the sums of a
// window, and the kernel that passes over windows that are not anchors. It
// must never pass over an anchor, and the sums it hands back must be those
// of the window it stops at.
#include "delta/detail/scan_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_bytes.h"

namespace ql::delta::detail {
namespace {

using ql::testing::random_bytes;

unsigned char const* bytes_of(std::string const& text) {
    return reinterpret_cast<unsigned char const*>(text.data());
}

// The two sums by their definition: a = sum of x_i, b = sum of (n - i) x_i,
// modulo 2^16.
uint32_t weak_by_definition(std::string_view window) {
    uint64_t a = 0;
    uint64_t b = 0;
    for (size_t i = 0; i < window.size(); ++i) {
        a += static_cast<unsigned char>(window[i]);
        b += (window.size() - i) * static_cast<unsigned char>(window[i]);
    }
    return static_cast<uint32_t>(a % 65536 + 65536 * (b % 65536));
}

// Every form the processor runs (plain, 16 and 32 bytes at a time), at
// lengths around their chunks and over bytes that push the sums past 2^16.
TEST(SumWindow, EveryFormIsTheChecksumsDefinition) {
    std::string const data = random_bytes(5000, 1) + std::string(70000, '\xff');
    auto check = [&](size_t start, size_t length) {
        auto const expected = weak_by_definition(std::string_view(data).substr(start, length));
        EXPECT_EQ(sum_window(bytes_of(data) + start, length).weak(), expected) << start << " " << length;
        auto const forms = sum_window_every_form(bytes_of(data) + start, length);
        for (size_t form = 0; form < forms.size(); ++form)
            EXPECT_EQ(forms[form].weak(), expected) << "form " << form << ", " << start << " " << length;
    };
    for (size_t length = 0; length <= 100; ++length) check(0, length);
    for (size_t start : {0, 1, 4999, 5000})
        for (size_t length : {3000, 4096, 16384, 65536 + 31}) check(start, length);
}

// Every form the processor runs (eight and sixteen windows at a time), from
// the window at 0 as the scan goes: over random data (anchors about one
// window in 512, at every place in a group), and over data made so that
// chosen windows are the only anchors: near the start, inside and across
// groups, and at the last window.
TEST(SkipToAnchor, EveryFormStopsAtEveryAnchor) {
    uint32_t const window = 4096;
    // The checksum of every window, rolled one byte at a time (the rolling
    // itself is held to the definition in the block index's tests).
    auto weaks_of = [&](std::string const& data) {
        std::vector<uint32_t> weaks;
        WindowSums sums = WindowSums::of(weak_by_definition(std::string_view(data).substr(0, window)));
        for (size_t at = 0;; ++at) {
            weaks.push_back(sums.weak());
            if (at + window == data.size()) return weaks;
            sums.roll(bytes_of(data)[at], bytes_of(data)[at + window], window);
        }
    };
    // Random data, then data made to have anchors at chosen windows only:
    // going front to back, each window's last byte (which lies in no earlier
    // window, and weighs 1 in this one, so both sums move by its change) is
    // set to a value that makes the window an anchor if it is chosen and no
    // anchor if not. Where no value of it can make a chosen window an
    // anchor, the next random data is tried.
    std::string const random = random_bytes(window + 20000, 2);
    auto with_anchors_only_at = [&](std::vector<size_t> const& chosen) {
        for (unsigned seed = 3;; ++seed) {
            std::string data = random_bytes(window + 20000, seed);
            WindowSums sums = WindowSums::of(weak_by_definition(std::string_view(data).substr(0, window)));
            bool made = true;
            for (size_t at = 0; made; ++at) {
                bool const wanted = std::find(chosen.begin(), chosen.end(), at) != chosen.end();
                auto& last = reinterpret_cast<unsigned char&>(data[at + window - 1]);
                unsigned const original = last;
                made = false;
                for (unsigned value = original; value < original + 256 && !made; ++value) {
                    WindowSums changed = sums;
                    changed.a += (value & 0xFF) - original;
                    changed.b += (value & 0xFF) - original;
                    if (is_anchor(changed.weak()) != wanted) continue;
                    last = static_cast<unsigned char>(value);
                    sums = changed;
                    made = true;
                }
                if (made && at + window == data.size()) return data;
                if (made) sums.roll(bytes_of(data)[at], bytes_of(data)[at + window], window);
            }
        }
    };

    std::vector<std::string> const datas = {
        random,
        with_anchors_only_at({}),
        with_anchors_only_at({1, 8, 9, 17}),
        with_anchors_only_at({15, 16, 33}),
        with_anchors_only_at({24, 31, 32, 64, 4001}),
        with_anchors_only_at({19999, 20000}),
    };
    auto const forms = skip_to_anchor_every_form();
    for (size_t form = 0; form < forms.size(); ++form) {
        for (size_t which = 0; which < datas.size(); ++which) {
            std::string const& data = datas[which];
            SCOPED_TRACE(::testing::Message() << "form " << form << ", data " << which);
            size_t const last_start = data.size() - window;
            std::vector<uint32_t> const weaks = weaks_of(data);
            ASSERT_EQ(weaks.back(), weak_by_definition(std::string_view(data).substr(last_start, window)));
            std::vector<size_t> anchors;
            for (size_t at = 1; at <= last_start; ++at)
                if (is_anchor(weaks[at])) anchors.push_back(at);
            // The kernel, then one window at a time where it passes nothing.
            size_t at = 0;
            WindowSums sums = WindowSums::of(weaks[0]);
            std::vector<size_t> stops;
            size_t kernel_passed = 0;
            while (at < last_start) {
                size_t const passed = forms[form](bytes_of(data), at, last_start, window, sums);
                ASSERT_GE(passed, at);
                if (passed != at) {
                    ASSERT_EQ(sums.weak(), weaks[passed]) << passed;
                    kernel_passed += passed - at;
                    at = passed;
                } else {
                    sums.roll(bytes_of(data)[at], bytes_of(data)[at + window], window);
                    ++at;
                }
                if (is_anchor(sums.weak())) stops.push_back(at);
            }
            // Every anchor is stopped at, and nothing else is an anchor.
            EXPECT_EQ(stops, anchors);
            // The kernel did nearly all the walking, not the one-window loop.
            EXPECT_GT(kernel_passed, last_start * 9 / 10);
        }
    }
    // Random data has anchors, about one window in 2^kAnchorBits (512).
    std::vector<uint32_t> const random_weaks = weaks_of(random);
    auto const random_anchors = std::count_if(random_weaks.begin(), random_weaks.end(), is_anchor);
    auto const expected = static_cast<std::ptrdiff_t>(random_weaks.size() >> kAnchorBits);
    EXPECT_GT(random_anchors, expected / 2);
    EXPECT_LT(random_anchors, expected * 2);
}

}  // namespace
}  // namespace ql::delta::detail
