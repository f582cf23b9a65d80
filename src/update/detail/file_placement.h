// The download run's steps at a file's name that another program may hold:
// the check before the first request and renaming a file's temporary into
// place, the launcher's own executable included (making the temporary is
// download_run.h's open_target). Each is tried again while the file is held
// (detail/in_use_retry.h). Called by download.cpp and reuse_assembly.cpp.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/event_sink.h"
#include "records/records.h"
#include "runtime/runtime.h"
#include "update/detail/download_target_file.h"
#include "update/detail/in_use_retry.h"

namespace ql::detail {

// The running launcher's executable, as the run compares listed files to it.
class RunningLauncher {
public:
    // The executable of this process (`running_launcher_path`), or none.
    static RunningLauncher find();
    explicit RunningLauncher(std::optional<std::filesystem::path> executable) : executable_(std::move(executable)) {}

    // Whether `local` is the running executable: the same path, or the same
    // file when the names agree but for case. Blocking when the names agree.
    bool is(std::filesystem::path const& local) const;
    // Whether `local` can be the running executable at all: its name agrees
    // but for case. Never blocks; `is` is asked only then.
    bool may_be(std::filesystem::path const& local) const;

private:
    std::optional<std::filesystem::path> executable_;
};

// Before the first request: every listed file that exists and that a rename
// could not replace now (`platform::check_replaceable`: on Windows, a file
// that any other program has open or runs) is asked again until it is let
// go, within one budget for the whole list. The running launcher is left
// out: it is set aside instead (`place_target_file`). Done when nothing is
// held; StillInUse with the first file still held; Cancelled.
struct HeldFiles {
    StepEnd end = StepEnd::Done;
    std::filesystem::path first_held;
};
asio::awaitable<HeldFiles> wait_for_held_files(Runtime& runtime, DownloadCancelFlag const& cancel_flag,
                                               std::filesystem::path const& install_dir,
                                               std::vector<records::FileToDownload> const& items,
                                               RunningLauncher const& launcher);

// Renames the whole, checked temporary of `target` over `local`, tried again
// while `local` is held. When `local` is the running launcher, the new file
// keeps the old one's permission bits (it must stay runnable), and where
// the system refuses to replace a running program's file (Windows) that
// file is first renamed aside (`replaced_launcher_path`), then the new one
// takes its name; should that fail, the old one goes back to its name.
struct Placement {
    StepEnd end = StepEnd::Done;
    Result<void> result;                     // the failure's system text unless Done
    bool replaced_running_launcher = false;  // Done, and `local` was the running launcher
};
asio::awaitable<Placement> place_target_file(Runtime& runtime, DownloadCancelFlag const& cancel_flag,
                                             TargetFile& target, std::filesystem::path const& local,
                                             RunningLauncher const& launcher);

}  // namespace ql::detail
