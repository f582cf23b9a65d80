#include "update/detail/body_verifier.h"

#include <utility>

namespace ql::detail {

BodyVerifier::BodyVerifier(std::string expected_hash, uint64_t listed_size)
    : expected_hash_(std::move(expected_hash)), listed_size_(listed_size) {}

BodyVerifier::Verdict BodyVerifier::take(std::string_view bytes) {
    // The over-long bytes are hashed too: the reported hash is that of
    // everything the server sent up to the cut.
    hash_.update(bytes);
    taken_ += bytes.size();
    return taken_ > listed_size_ ? Verdict::OverLong : Verdict::Match;
}

BodyVerifier::Verdict BodyVerifier::finish() const {
    if (taken_ > listed_size_) return Verdict::OverLong;
    return actual_hash() == expected_hash_ ? Verdict::Match : Verdict::Mismatch;
}

}  // namespace ql::detail
