#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace ql::shell {
namespace {

PagePermissions launcher_like_permissions() {
    return {
        .window_operations = {WindowOperation::Center, WindowOperation::Show, WindowOperation::Minimize,
                              WindowOperation::Close},
        .url_schemes = {"http", "https", "mailto", "tel"},
        .command_allowed =
            [](std::string_view name) { return name == "check_for_updates" || name == "get_install_dir"; },
    };
}

TEST(Authorize, GrantsTheListedRequests) {
    auto const permissions = launcher_like_permissions();
    struct Case {
        char const* name;
        std::size_t kind;  // index into GrantedRequest
    };
    Case const cases[] = {
        {"window.center", 0},   {"window.show", 0},       {"window.minimize", 0}, {"window.close", 0},
        {"opener.open_url", 1}, {"check_for_updates", 2}, {"get_install_dir", 2}, {"opener.show_in_folder", 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const granted = authorize(permissions, c.name);
        ASSERT_TRUE(granted.ok()) << granted.error_text();
        EXPECT_EQ(granted->index(), c.kind);
    }
    EXPECT_EQ(std::get<WindowOperation>(*authorize(permissions, "window.minimize")), WindowOperation::Minimize);
}

TEST(Authorize, RefusesEverythingElseNamingIt) {
    auto const permissions = launcher_like_permissions();
    for (char const* name : {"window.start_dragging", "window.start_resize_dragging", "window.maximize",
                             "window.unmaximize", "window.hide", "window.set_title", "greet", "Check_For_Updates",
                             "check_for_updates ", "", "window.", "opener.open_folder", "opener.show"}) {
        SCOPED_TRACE(name);
        auto const granted = authorize(permissions, name);
        ASSERT_FALSE(granted.ok());
        EXPECT_EQ(granted.error_text(), "Command " + std::string(name) + " not allowed by ACL");
    }
}

TEST(Authorize, OnlyGrantedWindowOperationsPass) {
    PagePermissions permissions{.window_operations = {WindowOperation::Show}, .url_schemes = {}, .command_allowed = {}};
    EXPECT_TRUE(authorize(permissions, "window.show").ok());
    EXPECT_EQ(authorize(permissions, "window.close").error_text(), "Command window.close not allowed by ACL");
    EXPECT_EQ(authorize(permissions, "opener.open_url").error_text(), "Command opener.open_url not allowed by ACL");
    EXPECT_EQ(authorize(permissions, "opener.show_in_folder").error_text(),
              "Command opener.show_in_folder not allowed by ACL");
    EXPECT_EQ(authorize(permissions, "echo").error_text(), "Command echo not allowed by ACL");
}

TEST(UrlScope, OpensOnlyTheGrantedSchemes) {
    auto const permissions = launcher_like_permissions();
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"https://emberfall.example/", true},
        {"http://emberfall.example/news?id=1", true},
        {"HTTPS://EMBERFALL.EXAMPLE/", true},
        {"mailto:support@emberfall.example", true},
        {"tel:+15550100", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://emberfall.example/", false},
        {"app://localhost/index.html", false},
        {"//emberfall.example/", false},
        {"emberfall.example", false},
        {"", false},
        {":https://x", false},
        {"ht tp://x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const checked = check_url_scope(permissions, c.url);
        EXPECT_EQ(checked.ok(), c.allowed);
        if (!checked.ok()) {
            EXPECT_EQ(checked.error_text(), "Not allowed to open URL " + std::string(c.url));
        }
    }
}

}  // namespace
}  // namespace ql::shell
