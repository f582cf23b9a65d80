#include "update/detail/file_placement.h"

#include <cctype>
#include <string>
#include <utility>

#include "layout/paths.h"
#include "platform/platform.h"
#include "update/launcher_replacement.h"

namespace ql::detail {
namespace {

using platform::RefusalCause;

// A blocking job's own Result inside the runtime's (which fails only when the
// job could not run).
template <typename T>
Result<T> flatten(Result<Result<T>> outcome) {
    if (!outcome) return std::move(outcome).take_error();
    return std::move(outcome).value();
}

bool same_name_but_for_case(std::filesystem::path const& first, std::filesystem::path const& second) {
    std::string const a = platform::path_display_text(first.filename());
    std::string const b = platform::path_display_text(second.filename());
    if (a.size() != b.size()) return false;
    for (size_t at = 0; at < a.size(); ++at) {
        if (std::tolower(static_cast<unsigned char>(a[at])) != std::tolower(static_cast<unsigned char>(b[at])))
            return false;
    }
    return true;
}

// The listed files that exist and that another program holds now.
std::vector<std::filesystem::path> held_among(std::vector<std::filesystem::path> const& paths,
                                              DownloadCancelFlag const& cancel_flag) {
    std::vector<std::filesystem::path> held;
    for (auto const& path : paths) {
        if (cancel_flag.load()) break;
        RefusalCause cause = RefusalCause::Other;
        // Any other refusal is left to the file's own turn, which reports it.
        if (!platform::check_replaceable(path, &cause) && cause == RefusalCause::InUse) held.push_back(path);
    }
    return held;
}

}  // namespace

RunningLauncher RunningLauncher::find() {
    return RunningLauncher(running_launcher_path());
}

bool RunningLauncher::may_be(std::filesystem::path const& local) const {
    return executable_ && same_name_but_for_case(local, *executable_);
}

bool RunningLauncher::is(std::filesystem::path const& local) const {
    if (!may_be(local)) return false;
    if (local.lexically_normal() == executable_->lexically_normal()) return true;
    auto const same = platform::same_file(local, *executable_);
    return same.ok() && *same;
}

asio::awaitable<HeldFiles> wait_for_held_files(Runtime& runtime, DownloadCancelFlag const& cancel_flag,
                                               std::filesystem::path const& install_dir,
                                               std::vector<records::FileToDownload> const& items,
                                               RunningLauncher const& launcher) {
    auto first_look = [&] {
        std::vector<std::filesystem::path> listed;
        for (auto const& item : items) {
            // A refused path is refused on its turn, before anything is asked.
            auto local = contained_path(install_dir, item.path);
            if (local && local->has_filename() && !launcher.is(*local)) listed.push_back(std::move(local).value());
        }
        return held_among(listed, cancel_flag);
    };
    // A job that cannot run decides nothing: each file's own turn still
    // meets a hold.
    auto looked = co_await runtime.run_blocking(first_look);
    if (!looked) co_return HeldFiles{};
    std::vector<std::filesystem::path> held = std::move(looked).value();
    InUseWait wait;
    while (!held.empty() && !cancel_flag.load()) {
        report_hold(held.front());
        StepEnd const waited = co_await wait.pause(runtime, cancel_flag);
        if (waited != StepEnd::Done) co_return HeldFiles{waited, held.front()};
        auto again = co_await runtime.run_blocking([&] { return held_among(held, cancel_flag); });
        if (!again) co_return HeldFiles{};
        held = std::move(again).value();
    }
    if (cancel_flag.load()) co_return HeldFiles{StepEnd::Cancelled, {}};
    co_return HeldFiles{};
}

asio::awaitable<Placement> place_target_file(Runtime& runtime, DownloadCancelFlag const& cancel_flag,
                                             TargetFile& target, std::filesystem::path const& local,
                                             RunningLauncher const& launcher) {
    auto commit = [&](RefusalCause* cause) { return target.commit(cause); };
    // Most files bear another name than the launcher's: no blocking job for
    // them, which a run of many small files would pay once per file.
    bool replacing = false;
    if (launcher.may_be(local)) {
        auto const same = co_await runtime.run_blocking([&] { return launcher.is(local); });
        replacing = same && *same;
    }
    if (!replacing) {
        auto placed = co_await retry_while_in_use<void>(runtime, cancel_flag, local, commit);
        co_return Placement{placed.end, std::move(placed.result)};
    }

    // The running launcher's own file. A download carries no permission
    // bits; the new launcher takes the old one's, so it starts next time.
    auto kept = flatten(co_await runtime.run_blocking([&] { return target.copy_permissions_of(local); }));
    if (!kept) co_return Placement{StepEnd::Failed, std::move(kept)};
    // A rename replaces a running program's file here at once (the process
    // keeps the file it runs from); Windows refuses that as a hold.
    RefusalCause cause = RefusalCause::Other;
    auto replaced = flatten(co_await runtime.run_blocking([&] { return target.commit(&cause); }));
    if (replaced) co_return Placement{StepEnd::Done, {}, true};
    if (cause != RefusalCause::InUse) co_return Placement{StepEnd::Failed, std::move(replaced)};

    // Windows lets a running program's file be renamed: it moves aside and
    // the new launcher takes its name; the next start removes the old one. A
    // copy set aside by an earlier run goes first. One that cannot go is most
    // likely this very process's file, set aside by an earlier run of this
    // session: the file at the name then runs nowhere and is simply replaced.
    std::filesystem::path const aside = replaced_launcher_path(local);
    auto clear_aside = [&]() -> Result<void> {
        QL_TRY(auto standing, platform::entry_at(aside));
        if (!standing) return {};
        return platform::remove_entry(aside);
    };
    bool const set_aside = flatten(co_await runtime.run_blocking(clear_aside)).ok();
    if (set_aside) {
        auto moved = co_await retry_while_in_use<void>(runtime, cancel_flag, local, [&](RefusalCause* cause) {
            return platform::rename_entry(local, aside, cause);
        });
        if (moved.end != StepEnd::Done) co_return Placement{moved.end, std::move(moved.result)};
    }
    auto placed = co_await retry_while_in_use<void>(runtime, cancel_flag, local, commit);
    if (placed.end != StepEnd::Done) {
        // The old launcher goes back to its name: the player keeps one that starts.
        if (set_aside) (void)co_await runtime.run_blocking([&] { return platform::rename_entry(aside, local); });
        co_return Placement{placed.end, std::move(placed.result)};
    }
    co_return Placement{StepEnd::Done, {}, true};
}

}  // namespace ql::detail
