/*
 * Connects each command to its subsystem by collecting inputs from the host and then awaiting the
 * work. The first input that fails ends the command with its error, before the subsystem starts.
 * `app` is held by reference across suspensions, so the host must outlive these tasks.
 */
#include "commands/task_commands.h"

#include <filesystem>
#include <utility>

#include "commands/application.h"
#include "install/game_launch.h"
#include "server/news.h"
#include "settings/settings.h"
#include "update/download.h"
#include "update/repair_check.h"
#include "update/update_check.h"

namespace ql {

asio::awaitable<Result<records::UpdateCheckResult>> check_for_updates(Application& app) {
    QL_CO_TRY(std::filesystem::path install_dir, app.resolve_install_dir());
    QL_CO_TRY(Settings settings, app.settings());
    // The extra arguments select the subsystem's overload; with `app` alone this would call
    // itself. `app` is passed a second time as the event sink.
    co_return co_await check_for_updates(app.runtime(), app, std::move(install_dir), std::move(settings));
}

asio::awaitable<Result<records::UpdateCheckResult>> repair_check(Application& app, records::RepairCheckArgs args) {
    // Must come first: without the directory there is no cache to forget, and a failure here
    // leaves it untouched.
    QL_CO_TRY(std::filesystem::path install_dir, app.resolve_install_dir());
    // The cache goes even when the settings then turn out unreadable.
    forget_version_cache(install_dir);
    QL_CO_TRY(Settings settings, app.settings());
    co_return co_await repair_check(app.runtime(), std::move(install_dir), std::move(settings), std::move(args));
}

asio::awaitable<Result<void>> download_updates(Application& app, records::DownloadUpdatesArgs args) {
    QL_CO_TRY(std::filesystem::path install_dir, app.resolve_install_dir());
    // An empty list completes without the file server, so its settings are
    // not read (nor can they fail it).
    Settings settings;
    if (!args.files_to_download.empty()) {
        // Assigns to the variable declared above. The macro expands to several statements, so the
        // braces must stay.
        QL_CO_TRY(settings, app.settings());
    }
    co_return co_await download_updates(app.runtime(), app, app.cancel_flag(), std::move(install_dir),
                                        std::move(settings), std::move(args));
}

asio::awaitable<Result<std::vector<records::Article>>> fetch_articles(Application& app) {
    QL_CO_TRY(Settings settings, app.settings());
    co_return co_await fetch_articles(app.runtime(), std::move(settings));
}

asio::awaitable<Result<void>> launch_game(Application& app) {
    QL_CO_TRY(std::filesystem::path install_dir, app.resolve_install_dir());
    // Settings are not read on this path, so an invalid settings file does not fail the command
    // here.
    co_return co_await launch_game(std::move(install_dir));
}

}  // namespace ql
