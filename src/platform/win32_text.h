// Text and path conversions, and the reading of refusals, that the Windows
// implementation files share (platform_win32.cpp and the download run's
// target file). Included only by files that CMake builds for Windows.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace ql::platform::win32 {

// The name the system's wide file functions take for `path`: its UTF-16 text
// with preferred separators, given the "\\?\" prefix when it is absolute and
// too long for the classic limit of 260 characters.
std::wstring system_path(std::filesystem::path const& path);

// The system's message for an error code (GetLastError) as UTF-8, without
// the line break the system appends.
std::string system_error_text(unsigned long code);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8_display(std::wstring_view wide);

// Why the system refused (GetLastError) to change the entry at `path`:
// InUse for a sharing or lock violation, and for access denied where no
// other reading fits (not a folder, not a read-only file, one this user may
// delete, or a name still being deleted); Other for the rest.
RefusalCause refusal_cause(unsigned long code, std::filesystem::path const& path);

}  // namespace ql::platform::win32
