#include "install/game_launch.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "commands/application.h"
#include "platform/platform.h"

namespace ql {
namespace {

// The path as text for a message: bytes that are not well-formed UTF-8 each
// become U+FFFD.
std::string display_text(std::filesystem::path const& path) {
    std::string const bytes = path.string();
    std::string text;
    text.reserve(bytes.size());
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (size_t at = 0; at < bytes.size();) {
        unsigned char const lead = byte(at);
        size_t const length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool well_formed = length > 0 && at + length <= bytes.size();
        char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; well_formed && i < length; ++i) {
            well_formed = (byte(at + i) & 0xC0) == 0x80;
            code_point = (code_point << 6) | (byte(at + i) & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        well_formed = well_formed && code_point >= kSmallest[length] && code_point <= 0x10FFFF &&
                      (code_point < 0xD800 || code_point > 0xDFFF);
        if (!well_formed) {
            text += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        text.append(bytes, at, length);
        at += length;
    }
    return text;
}

}  // namespace

asio::awaitable<Result<void>> launch_game(Application& app) {
    QL_CO_TRY(std::filesystem::path install_dir, app.resolve_install_dir());
    std::filesystem::path const executable = install_dir / "system" / "ef.exe";

    // Only existence is tested here; whether it can run is the system's call.
    std::error_code failure;
    auto const status = std::filesystem::status(executable, failure);
    if (failure || !std::filesystem::exists(status)) {
        co_return error("ef.exe not found at " + display_text(executable) +
                        ". Make sure the Emberfall client files have been downloaded.");
    }

    // A failure here is not reported on its own: the start below then fails
    // with the system's reason.
    (void)platform::allow_execution(executable);

    // The game runs from the installation directory, without arguments, and
    // lives on its own: nothing of it stays with the launcher.
    auto started = platform::start_detached_process(executable, install_dir);
    if (!started)
        co_return error("Failed to launch ef.exe: " + started.error_text());
    co_return Result<void>();
}

}  // namespace ql
