#include "tools/publish/signing_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

// O_EXCL: a file that appears between the check and the write is not
// overwritten either.
Result<void> write_new_file(fs::path const& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return error("cannot write " + path.string() + ": " + std::strerror(errno));
    // The mode asked for, whatever the umask.
    int result = ::fchmod(fd, mode);
    size_t done = 0;
    while (result == 0 && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (result == 0) result = ::fsync(fd);
    int failure = result == 0 ? 0 : errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        return error("cannot write " + path.string() + ": " + std::strerror(failure));
    }
    return {};
}

Result<std::string> read_key_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot read " + path.string() + ": " + std::strerror(errno));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<void> generate_key_files(fs::path const& private_pem, fs::path const& public_pem) {
    std::error_code ec;
    for (auto const& path : {private_pem, public_pem})
        if (fs::exists(fs::symlink_status(path, ec))) return error("refusing to overwrite " + path.string());
    if (fs::absolute(private_pem).lexically_normal() == fs::absolute(public_pem).lexically_normal())
        return error("the private and the public key need two different files");

    QL_TRY(ReleaseKey key, ReleaseKey::generate());
    QL_TRY(std::string private_text, key.private_pem());
    QL_TRY(std::string public_text, key.public_pem());
    QL_CHECK(write_new_file(private_pem, private_text, 0600));
    if (auto written = write_new_file(public_pem, public_text, 0644); !written) {
        // Half a pair is no use; the private key has not been seen yet.
        ::unlink(private_pem.c_str());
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

}  // namespace ql::publish
