// The check of one downloaded body against its list entry, kept apart from the
// run so that it can be tested on its own: the bytes go through as they
// stream in, the listed size bounds them, and at the end of the body the
// XXH32 of what came must be the listed hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "install/file_hash.h"

namespace ql::detail {

class BodyVerifier {
public:
    // `expected_hash`: the list's hash text, lower case; `listed_size`: the
    // list's size of the file.
    BodyVerifier(std::string expected_hash, uint64_t listed_size);

    enum class Verdict {
        Match,     // the listed size and hash
        Mismatch,  // another hash (or another size, which gives another hash)
        OverLong,  // more bytes than listed: decided at once, the body is cut off
    };

    // Takes the next bytes of the body. OverLong as soon as the body runs
    // past the listed size; else Match (nothing is decided before the end).
    Verdict take(std::string_view bytes);
    // The verdict on the whole body once it has ended.
    Verdict finish() const;

    std::string const& expected_hash() const { return expected_hash_; }
    // The hash of the bytes taken so far.
    std::string actual_hash() const { return hash_.text(); }

private:
    std::string expected_hash_;
    uint64_t listed_size_;
    uint64_t taken_ = 0;
    StreamingHash hash_;
};

}  // namespace ql::detail
