/*
 * Hashes a whole file with SHA-256 by reading it in pieces of 1 MiB, so that memory use does not
 * grow with the file.
 */
#include "tools/publish/file_sha256.h"

#include <vector>

#include "platform/platform.h"
#include "signing/sha256.h"

namespace ql::publish {

Result<std::string> file_sha256(std::filesystem::path const& path) {
    auto reader = platform::FileReader::open(path);
    if (!reader.ok()) return error("cannot hash " + path.string());
    QL_TRY(Sha256 digest, Sha256::start());
    std::vector<char> buffer(1 << 20);
    for (;;) {
        auto read = reader->read(buffer.data(), buffer.size());
        // A read that fails midway gives an error, never the digest of the part read so far.
        if (!read.ok()) return error("cannot hash " + path.string());
        if (*read == 0) break;
        digest.update(std::string_view(buffer.data(), *read));
    }
    return digest.finish_hex();
}

}  // namespace ql::publish
