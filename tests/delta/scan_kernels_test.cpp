// The scan's inner loops against their plain definitions: the sums of a
// window, and the kernel that passes over windows the filter rules out. It
// must never pass over a window the filter may hold, and the sums it hands
// back must be those of the window it stops at.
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
// the window at 0 as the scan goes, over filters that hold the checksums of
// a few chosen windows (and whatever else shares their bits): near the
// start, inside and across groups, and at the last window.
TEST(SkipWindows, EveryFormStopsAtEveryWindowTheFilterMayHold) {
    uint32_t const window = 4096;
    std::string const data = random_bytes(window + 20000, 2);
    auto sums_at = [&](size_t at) {
        return WindowSums::of(weak_by_definition(std::string_view(data).substr(at, window)));
    };

    auto const forms = skip_windows_every_form();
    for (size_t form = 0; form < forms.size(); ++form) {
        for (std::vector<size_t> const& chosen :
             {std::vector<size_t>{}, std::vector<size_t>{1}, std::vector<size_t>{8, 9, 17},
              std::vector<size_t>{15, 16, 33}, std::vector<size_t>{24, 31, 32, 64}, std::vector<size_t>{4001},
              std::vector<size_t>{19999, 20000}}) {
            std::vector<uint32_t> words(1024, 0);
            WindowFilter const filter{words.data(), 32 - 10};
            for (size_t at : chosen) {
                uint32_t const hash = filter_hash(sums_at(at).weak());
                words[filter.word_of(hash)] |= WindowFilter::bits_of(hash);
            }
            size_t const last_start = data.size() - window;
            // The kernel, then one window at a time where it passes nothing.
            size_t at = 0;
            WindowSums sums = sums_at(0);
            std::vector<size_t> stops;
            size_t kernel_passed = 0;
            while (at < last_start) {
                size_t const passed = forms[form](bytes_of(data), at, last_start, window, sums, filter);
                ASSERT_GE(passed, at) << "form " << form;
                // Every window passed over is ruled out by the filter.
                for (size_t skipped = at + 1; skipped < passed; ++skipped)
                    ASSERT_FALSE(filter.may_hold(sums_at(skipped).weak())) << "form " << form << ", " << skipped;
                if (passed != at) {
                    ASSERT_EQ(sums.weak(), sums_at(passed).weak()) << "form " << form << ", " << passed;
                    kernel_passed += passed - at;
                    at = passed;
                } else {
                    sums.roll(bytes_of(data)[at], bytes_of(data)[at + window], window);
                    ++at;
                }
                if (filter.may_hold(sums.weak())) stops.push_back(at);
            }
            for (size_t at_chosen : chosen)
                EXPECT_NE(std::find(stops.begin(), stops.end(), at_chosen), stops.end())
                    << "form " << form << ", " << at_chosen;
            // The kernel did nearly all the walking, not the one-window loop.
            EXPECT_GT(kernel_passed, last_start * 9 / 10) << "form " << form;
        }
    }
}

}  // namespace
}  // namespace ql::delta::detail
