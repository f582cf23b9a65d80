#include "install/release_serial.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "base/whitespace.h"
#include "platform/platform.h"

namespace ql {
namespace {

constexpr char kTemporaryName[] = ".release-serial.txt.tmp";

}  // namespace

Result<AcceptedSerial> read_accepted_serial(std::filesystem::path const& install_dir) {
    auto const path = install_dir / kReleaseSerialFileName;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return AcceptedSerial{};
    std::string const shown = platform::path_display_text(path);
    // The platform's reader: a folder or a failing disk comes back as a value,
    // and while it reads, the next write can still rename its file over this
    // one (on Windows only a reader that shares deletion allows that).
    auto file = platform::FileReader::open(path);
    if (!file.ok()) return error("cannot read " + shown + ": " + file.error_text());
    char buffer[128];
    size_t count = 0;
    while (count < sizeof buffer) {
        auto const got = file->read(buffer + count, sizeof buffer - count);
        if (!got.ok()) return error("cannot read " + shown + ": read failed");
        if (*got == 0) break;
        count += *got;
    }
    std::string_view text = trim_white_space(std::string_view(buffer, count));
    AcceptedSerial accepted;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), accepted.serial);
    std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
    // One blank, then a key id of hex digits.
    bool key_follows =
        rest.size() > 1 && rest[0] == ' ' && rest.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
    if (text.empty() || failure != std::errc() || !key_follows)
        return error("cannot read " + shown + ": it holds no serial");
    accepted.key_id = std::string(rest.substr(1));
    return accepted;
}

Result<void> write_accepted_serial(std::filesystem::path const& install_dir, AcceptedSerial const& accepted) {
    auto const path = install_dir / kReleaseSerialFileName;
    auto const temporary = install_dir / kTemporaryName;
    auto failed = [&](std::string reason) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error("cannot store " + platform::path_display_text(path) + ": " + reason);
    };
    {
        // A file stream opens the path in the system's own encoding on every
        // system; failures stay values (no stream exceptions are enabled).
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return failed(std::strerror(errno));
        std::string const text = std::to_string(accepted.serial) + " " + accepted.key_id + "\n";
        if (!file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush())
            return failed(std::strerror(errno));
        file.close();
        if (!file) return failed(std::strerror(errno));
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return failed(ec.message());
    return {};
}

}  // namespace ql
