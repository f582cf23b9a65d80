#include "install/release_serial.h"

#include <charconv>
#include <string>
#include <string_view>

#include "base/whitespace.h"
#include "platform/platform.h"

namespace ql {

Result<AcceptedSerial> read_accepted_serial(std::filesystem::path const& install_dir) {
    auto const path = install_dir / kReleaseSerialFileName;
    std::string const shown = platform::path_display_text(path);
    // Nothing at the name means nothing accepted yet; anything else standing
    // there (a dangling link included) must read as a serial or fail.
    auto const standing = platform::entry_at(path);
    if (!standing.ok()) return error("cannot read " + shown + ": " + standing.error_text());
    if (!standing->has_value()) return AcceptedSerial{};
    // The version cache's reader: a pipe at the name would hold the update
    // check for ever, and a link out of the installation directory would
    // read someone else's number.
    auto file = platform::FileReader::open_regular(path, install_dir);
    if (!file.ok()) return error("cannot read " + shown + ": " + file.error_text());
    // One byte more than the limit is asked for, so that a longer file is
    // seen as such without reading it further.
    char buffer[kReleaseSerialMaxBytes + 1];
    size_t count = 0;
    for (;;) {
        auto const got = file->read(buffer + count, sizeof buffer - count);
        if (!got.ok()) return error("cannot read " + shown + ": " + got.error_text());
        if (*got == 0) break;
        count += *got;
        if (count > kReleaseSerialMaxBytes) return error("cannot read " + shown + ": it holds no serial");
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
    std::string const text = std::to_string(accepted.serial) + " " + accepted.key_id + "\n";
    auto replaced = platform::replace_file(path, text);
    if (!replaced.ok())
        return error("cannot store " + platform::path_display_text(path) + ": " + replaced.error_text());
    return {};
}

}  // namespace ql
