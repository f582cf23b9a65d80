#include "tools/publish/file_sha256.h"

#include <fstream>
#include <vector>

#include "signing/sha256.h"

namespace ql::publish {

Result<std::string> file_sha256(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot hash " + path.string());
    QL_TRY(Sha256 digest, Sha256::start());
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return error("cannot hash " + path.string());
    return digest.finish_hex();
}

}  // namespace ql::publish
