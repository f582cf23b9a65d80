/*
 * Turns a request path into what is served for it: find picks the table entry, decompress unpacks
 * that entry's bytes, and content_type_for names the type from the path alone. Nothing is cached,
 * so each decompress call decodes anew.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace ql::shell {

CompressedAsset const* PageAssets::find(std::string_view path) const {
    // Linear, case-sensitive scan. The pointer refers into the table the span views, so it is
    // valid only as long as that table.
    auto const found = std::ranges::find(table_, path, &CompressedAsset::path);
    return found == table_.end() ? nullptr : &*found;
}

Result<std::string> decompress(CompressedAsset const& asset) {
    std::string bytes(asset.size, '\0');
    // Goes in as the room in the buffer and comes out as the bytes written. Output larger than
    // recorded makes the decoder fail; shorter output is caught by the size comparison below.
    std::size_t decoded_size = bytes.size();
    auto const status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded_size,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size)
        return error("Corrupt page asset " + std::string(asset.path));
    return bytes;
}

std::string_view content_type_for(std::string_view path) {
    // The count must equal the entries: a spare slot would hold empty views, which a name ending
    // in a dot would match.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
    }};
    // Without a slash, npos + 1 wraps to 0 and keeps the whole path. Dots in folders don't count:
    // "/v1.2/readme" leaves "readme", which has no extension.
    auto const name = path.substr(path.find_last_of('/') + 1);
    auto const dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    auto const found = std::ranges::find(types, extension, &std::pair<std::string_view, std::string_view>::first);
    return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace ql::shell
