#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

std::span<ql::shell::CompressedAsset const> shell_test_page_assets();

namespace ql::shell {
namespace {

std::string read_source_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PageAssets, EmbeddedFilesDecompressToTheirSources) {
    PageAssets const assets(shell_test_page_assets());
    std::filesystem::path const source_dir = QL_TEST_PAGE_DIR;
    for (char const* path : {"/index.html", "/test.css"}) {
        SCOPED_TRACE(path);
        auto const* asset = assets.find(path);
        ASSERT_NE(asset, nullptr);
        EXPECT_LT(asset->compressed.size(), asset->size);  // stored compressed
        auto const bytes = decompress(*asset);
        ASSERT_TRUE(bytes.ok()) << bytes.error_text();
        EXPECT_EQ(bytes.value(), read_source_file(source_dir / std::string(path).substr(1)));
    }
}

TEST(PageAssets, LookupIsByExactPath) {
    PageAssets const assets(shell_test_page_assets());
    for (char const* path : {"index.html", "/INDEX.HTML", "/index.html/", "/", "", "/./index.html", "/missing.js"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(assets.find(path), nullptr);
    }
}

TEST(PageAssets, CorruptDataIsAnErrorNotACrash) {
    static constexpr unsigned char garbage[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    CompressedAsset const asset{"/broken.js", garbage, 100};
    auto const bytes = decompress(asset);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error_text(), "Corrupt page asset /broken.js");
}

TEST(PageAssets, WrongRecordedSizeIsCorrupt) {
    PageAssets const assets(shell_test_page_assets());
    auto asset = *assets.find("/test.css");
    asset.size -= 1;
    EXPECT_FALSE(decompress(asset).ok());
}

TEST(ContentType, FollowsTheFileName) {
    struct Case {
        char const* path;
        char const* type;
    };
    Case const cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-DpwSP9kd.js", "text/javascript; charset=utf-8"},
        {"/assets/index-ChYGLRtm.css", "text/css; charset=utf-8"},
        {"/assets/logo-DaVumJBp.png", "image/png"},
        {"/assets/bg_video-DYTSYcxH.mp4", "video/mp4"},
        {"/assets/LOGO.PNG", "image/png"},
        {"/fonts/inter.woff2", "font/woff2"},
        {"/icon.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.unknown", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

}  // namespace
}  // namespace ql::shell
