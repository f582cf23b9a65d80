/*
 * Creates the release key pair as two PEM files and reads keys back from such files. Generation
 * makes both texts in memory before the first write, so a failure up to that point leaves the disk
 * untouched. The three readers share `read_key_file` and leave judging the text to the key
 * parsers.
 */
#include "tools/publish/signing_keys.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tools/publish/new_key_file.h"

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

// Binary mode keeps the bytes as they are on every system. An empty file is no error here: it
// yields an empty text for the parser to judge.
Result<std::string> read_key_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot read " + path.string() + ": " + std::strerror(errno));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<void> generate_key_files(fs::path const& private_pem, fs::path const& public_pem) {
    std::error_code ec;
    // The links themselves are looked at, so a dangling link also counts as an existing file.
    for (auto const& path : {private_pem, public_pem})
        if (fs::exists(fs::symlink_status(path, ec))) return error("refusing to overwrite " + path.string());
    // Neither file exists yet, so the comparison is by path text: "keys/../k.pem" and "k.pem" come
    // out equal. Two spellings that meet only through a link are not recognised.
    if (fs::absolute(private_pem).lexically_normal() == fs::absolute(public_pem).lexically_normal())
        return error("the private and the public key need two different files");

    QL_TRY(ReleaseKey key, ReleaseKey::generate());
    QL_TRY(std::string private_text, key.private_pem());
    QL_TRY(std::string public_text, key.public_pem());
    QL_CHECK(write_new_key_file(private_pem, private_text, KeyFileReaders::OwnerOnly));
    if (auto written = write_new_key_file(public_pem, public_text, KeyFileReaders::Everyone); !written) {
        // Half a pair is no use; the private key has not been seen yet.
        remove_new_key_file(private_pem);
        return written;
    }
    return {};
}

Result<ReleaseKey> read_private_key(fs::path const& path) {
    QL_TRY(std::string text, read_key_file(path));
    return ReleaseKey::from_private_pem(text).prefixed(path.string() + ": ");
}

Result<ReleaseKey> read_public_key(fs::path const& path) {
    QL_TRY(std::string text, read_key_file(path));
    return ReleaseKey::from_public_pem(text).prefixed(path.string() + ": ");
}

Result<ReleaseKeySet> read_public_keys(fs::path const& path) {
    QL_TRY(std::string text, read_key_file(path));
    return ReleaseKeySet::from_public_pem(text).prefixed(path.string() + ": ");
}

}  // namespace ql::publish
