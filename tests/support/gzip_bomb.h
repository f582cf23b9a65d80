// A gzip stream of zeros that inflates to far more than it weighs: the
// answer a hostile server sends to make a client inflate it in memory. Used
// by the runner's memory test and by the by-hand hostile server.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ql::testing {

// `inflated_size` zero bytes, gzip-compressed a megabyte at a time (about a
// thousandth of the size); nothing when zlib fails.
inline std::optional<std::string> gzip_of_zeros(uint64_t inflated_size) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::vector<unsigned char> const zeros(1 << 20, 0);
    std::vector<unsigned char> block(1 << 16);
    std::string packed;
    int result = Z_OK;
    for (uint64_t left = inflated_size;;) {
        uInt const take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        stream.next_in = const_cast<unsigned char*>(zeros.data());
        stream.avail_in = take;
        left -= take;
        int const flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = block.data();
            stream.avail_out = static_cast<uInt>(block.size());
            result = deflate(&stream, flush);
            packed.append(reinterpret_cast<char const*>(block.data()), block.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    return packed;
}

}  // namespace ql::testing
