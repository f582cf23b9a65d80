// The launcher's compiled-in context: the one window, the page files and what
// the page may ask for, as the built executable carries them.
#include "main/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace ql {
namespace {

// The context comes back as a result that may hold an error instead, so each test stops at the
// first assertion before reaching into it.
TEST(LauncherContext, NamesTheProductAndItsWindow) {
    auto const context = build_app_context();
    ASSERT_TRUE(context.ok()) << context.error_text();
    EXPECT_EQ(context->product_name, "Quorsan Launcher");
    EXPECT_EQ(context->version, "0.1.0");
    EXPECT_EQ(context->identifier, "com.quorsan.launcher");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.title, "Quorsan Launcher");
    EXPECT_EQ(context->window.width, 1100);
    EXPECT_EQ(context->window.height, 680);
    EXPECT_EQ(context->window.icon.width, 32);
    EXPECT_EQ(context->window.icon.height, 32);
    // Four bytes for each pixel: 32 x 32 x 4 = 4096.
    EXPECT_EQ(context->window.icon.pixels.size(), 4096u);
    // An icon of one colour would be no icon at all.
    auto const& pixels = context->window.icon.pixels;
    EXPECT_FALSE(std::all_of(pixels.begin(), pixels.end(), [&](auto byte) { return byte == pixels.front(); }));
}

// The total and the counts by extension work together: the entry page plus one file each of .js,
// .css, .png and .mp4 makes five, which leaves no room for a stray file. Adding a page file means
// changing both.
TEST(LauncherContext, CarriesTheFivePageFiles) {
    auto const context = build_app_context();
    ASSERT_TRUE(context.ok()) << context.error_text();
    EXPECT_EQ(context->entry_path, "/index.html");
    auto const files = context->page_assets.all();
    ASSERT_EQ(files.size(), 5u);
    // A path that is not carried gives a null pointer, so this must stop the test before the next
    // line dereferences it.
    ASSERT_NE(context->page_assets.find("/index.html"), nullptr);
    auto const index = shell::decompress(*context->page_assets.find("/index.html"));
    ASSERT_TRUE(index.ok()) << index.error_text();
    // Each hashed file once, below /assets/, and the entry page names it.
    for (std::string_view extension : {".js", ".css", ".png", ".mp4"}) {
        SCOPED_TRACE(std::string(extension));
        auto const count = std::count_if(files.begin(), files.end(), [&](shell::CompressedAsset const& file) {
            return file.path.starts_with("/assets/") && file.path.ends_with(extension);
        });
        EXPECT_EQ(count, 1);
    }
    for (auto const& file : files) {
        SCOPED_TRACE(std::string(file.path));
        EXPECT_TRUE(shell::decompress(file).ok());
        // Only the script and the style sheet must be named in the entry page's text; pictures and
        // videos are exempt, as is the page itself. The search is for the whole path, leading
        // slash included.
        if (file.path != "/index.html" && !file.path.ends_with(".png") && !file.path.ends_with(".mp4")) {
            EXPECT_NE(index->find(std::string(file.path)), std::string::npos) << "the entry page loads it";
        }
    }
}

// Names must match exactly, case included: "launch_game" is granted while "Launch_Game" is not.
// The refused rows are mostly window commands close to granted ones, so a grant that grows too
// wide shows up here. A newly granted command needs its own row.
TEST(LauncherContext, GrantsThePageExactlyItsPermissionSet) {
    auto const context = build_app_context();
    ASSERT_TRUE(context.ok()) << context.error_text();
    auto const& permissions = context->permissions;
    struct Case {
        char const* name;
        bool granted;
    };
    Case const cases[] = {
        {"check_for_updates", true},
        {"repair_check", true},
        {"download_updates", true},
        {"cancel_download", true},
        {"fetch_articles", true},
        {"launch_game", true},
        {"get_install_dir", true},
        {"window.center", true},
        {"window.show", true},
        {"window.minimize", true},
        {"window.close", true},
        {"opener.open_url", true},
        {"opener.show_in_folder", true},
        {"window.start_dragging", false},
        {"window.start_resize_dragging", false},
        {"window.maximize", false},
        {"window.unmaximize", false},
        {"window.hide", false},
        {"window.set_position", false},
        {"window.set_size", false},
        {"window.set_title", false},
        {"greet", false},
        {"Launch_Game", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const granted = shell::authorize(permissions, c.name);
        EXPECT_EQ(granted.ok(), c.granted);
        // There is an error text to compare only after a refusal, and it repeats the name as it
        // was asked for.
        if (!c.granted) {
            EXPECT_EQ(granted.error_text(), "Command " + std::string(c.name) + " not allowed by ACL");
        }
    }
    // The same struct serves again, with a URL in the name field. The scheme separates the rows:
    // http, https, mailto and tel pass, while file and ftp are refused.
    Case const urls[] = {
        {"https://emberfall.example/", true}, {"http://emberfall.example/", true},
        {"mailto:support@x.example", true},   {"tel:+15550100", true},
        {"file:///etc/passwd", false},        {"ftp://x.example/", false},
    };
    for (auto const& c : urls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::check_url_scope(permissions, c.name).ok(), c.granted);
    }
}

}  // namespace
}  // namespace ql
