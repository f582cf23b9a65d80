// The launcher replacing its own executable when a release lists it. A
// running program's file cannot be replaced on Windows, but it may be renamed:
// the download run moves it aside to the name `replaced_launcher_path` gives
// and puts the new launcher at its name; the next start removes the copy set
// aside. launcher-cli and the window call `remove_replaced_launcher` early at
// every start. Linux renames the new file straight over the running one.
#pragma once

#include <filesystem>
#include <optional>

namespace ql {

// Where a self-update sets the running launcher's file aside: beside it,
// ".{name}.ql-replaced" ("C:\Games\Emberfall\.launcher.exe.ql-replaced").
std::filesystem::path replaced_launcher_path(std::filesystem::path const& executable);

// The running executable as it was named when the process first asked (a
// self-update later replaces or renames the file, and Linux then reports the
// name with " (deleted)"); nothing when the system cannot say.
std::optional<std::filesystem::path> running_launcher_path();

// Removes the copy an earlier self-update set aside beside the running
// executable, if one is there; a copy that cannot go yet (its old process is
// still ending) stays for the next start. Best effort and quick: one look at
// one name. Also takes note of the running executable's name for
// `running_launcher_path`.
void remove_replaced_launcher();

}  // namespace ql
