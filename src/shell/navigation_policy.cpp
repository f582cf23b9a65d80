/*
 * A plain prefix comparison decides, without URL parsing; an empty page document matches nothing.
 */
#include "shell/navigation_policy.h"

namespace ql::shell {

bool is_page_document(std::string_view target, std::string_view page_document) {
    if (page_document.empty() || !target.starts_with(page_document)) return false;
    return target.size() == page_document.size() || target[page_document.size()] == '#';
}

}  // namespace ql::shell
