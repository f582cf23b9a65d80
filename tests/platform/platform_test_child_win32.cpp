// Started by platform_test as "the game": writes where it runs and what it
// inherited into report.txt of its working directory (whole, by a rename),
// then exits.
#include <windows.h>

#include <string>

namespace {

std::string utf8(std::wstring const& wide) {
    if (wide.empty()) return {};
    int const size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    wchar_t directory[4096];
    DWORD const directory_length = GetCurrentDirectoryW(4096, directory);
    wchar_t marker[256];
    DWORD const marker_length = GetEnvironmentVariableW(L"QL_PLATFORM_TEST_MARKER", marker, 256);
    std::string const report = "cwd=" + utf8(std::wstring(directory, directory_length)) + "\n" +
                               "marker=" + utf8(std::wstring(marker, marker_length < 256 ? marker_length : 0)) + "\n" +
                               "command_line=" + utf8(GetCommandLineW()) + "\n";
    HANDLE const file = CreateFileW(L"report.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(L"report.tmp", L"report.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
