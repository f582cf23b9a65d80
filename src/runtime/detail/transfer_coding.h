// Which transfer coding of a response the client did not ask for. Both
// transfer loops refuse such a response: the client asks for no coding, and a
// decoded body would only grow past what the caller counts.
#pragma once

#include <string_view>

namespace ql::detail {

// The first coding a Transfer-Encoding value (or its whole header line) names
// apart from "chunked" and "identity"; empty when there is none.
std::string_view unrequested_transfer_coding(std::string_view header);

// Whether `text` begins with `lower_case_prefix`, the letters of `text`
// taken in either case (header names, URL schemes).
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_case_prefix);

}  // namespace ql::detail
