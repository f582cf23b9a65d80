#include "install/release_serial.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "base/whitespace.h"

namespace ql {
namespace {

constexpr char kTemporaryName[] = ".release-serial.txt.tmp";

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

}  // namespace

Result<AcceptedSerial> read_accepted_serial(std::filesystem::path const& install_dir) {
    auto const path = install_dir / kReleaseSerialFileName;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return AcceptedSerial{};
    // C stdio: a folder or a failing disk must come back as a value.
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return error("cannot read " + path.string() + ": " + std::strerror(errno));
    char buffer[128];
    size_t const count = std::fread(buffer, 1, sizeof buffer, file.get());
    if (std::ferror(file.get())) return error("cannot read " + path.string() + ": read failed");
    std::string_view text = trim_white_space(std::string_view(buffer, count));
    AcceptedSerial accepted;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), accepted.serial);
    std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
    // One blank, then a key id of hex digits.
    bool key_follows =
        rest.size() > 1 && rest[0] == ' ' && rest.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
    if (text.empty() || failure != std::errc() || !key_follows)
        return error("cannot read " + path.string() + ": it holds no serial");
    accepted.key_id = std::string(rest.substr(1));
    return accepted;
}

Result<void> write_accepted_serial(std::filesystem::path const& install_dir, AcceptedSerial const& accepted) {
    auto const path = install_dir / kReleaseSerialFileName;
    auto const temporary = install_dir / kTemporaryName;
    auto failed = [&](std::string reason) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error("cannot store " + path.string() + ": " + reason);
    };
    {
        File file(std::fopen(temporary.c_str(), "wb"), &std::fclose);
        if (!file) return failed(std::strerror(errno));
        std::string const text = std::to_string(accepted.serial) + " " + accepted.key_id + "\n";
        if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
            return failed(std::strerror(errno));
        if (std::fclose(file.release()) != 0) return failed(std::strerror(errno));
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return failed(ec.message());
    return {};
}

}  // namespace ql
