// The page's files as the executable carries them: Brotli-compressed, looked
// up by exact path and served decompressed with a content type taken from the
// file name. The tables themselves are generated at build time by
// embed_assets (one per executable); the shell's scheme handler reads them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::shell {

struct CompressedAsset {
    std::string_view path;  // absolute path on the page's origin, e.g. "/index.html"
    std::span<unsigned char const> compressed;
    std::size_t size = 0;  // decompressed
};

class PageAssets {
public:
    PageAssets() = default;
    explicit PageAssets(std::span<CompressedAsset const> table) : table_(table) {}

    // The asset stored under exactly `path`, or null.
    CompressedAsset const* find(std::string_view path) const;

    std::span<CompressedAsset const> all() const { return table_; }

private:
    std::span<CompressedAsset const> table_;
};

// The asset's bytes ("Corrupt page asset {}" when they do not decode to the
// recorded size).
Result<std::string> decompress(CompressedAsset const& asset);

// The content type served for `path`, from its file name's extension; text
// types carry "charset=utf-8". Unknown extensions are "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace ql::shell
