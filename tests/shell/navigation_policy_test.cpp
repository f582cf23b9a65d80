#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace ql::shell {
namespace {

TEST(IsPageDocument, OnlyThePageItselfOrAPlaceOnIt) {
    constexpr std::string_view page = "app://localhost/index.html";
    struct Case {
        std::string_view target;
        bool allowed;
    };
    Case const cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/index.html#news", true},
        {"app://localhost/index.html#", true},
        // A relative link in an article resolves on the page's own origin.
        {"app://localhost/no/such/page", false},
        {"app://localhost/", false},
        {"app://localhost", false},
        {"app://localhost/index.html?x=1", false},
        {"app://localhost/index.html/", false},
        {"app://localhost/index.htmlx", false},
        {"app://localhost.evil.example/index.html", false},
        {"app://localhostx/index.html", false},
        {"APP://localhost/index.html", false},
        {"https://example.org/", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<p>x</p>", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(is_page_document(c.target, page), c.allowed);
    }
    EXPECT_FALSE(is_page_document("", ""));
    EXPECT_FALSE(is_page_document("app://localhost/index.html", ""));
}

}  // namespace
}  // namespace ql::shell
