// Trimming by the Unicode White_Space property, as the version cache, the
// version document and the expected hashes of the file list are compared.
#pragma once

#include <string>
#include <string_view>

namespace ql {

// `text` without White_Space characters at either end. Invalid UTF-8 is left
// as it stands (only whole white-space characters are removed).
std::string_view trim_white_space(std::string_view text);

}  // namespace ql
