// Started by the tests as "the game". Without arguments it waits while a
// hold.txt is in its working directory, then writes where it runs and what it
// inherited into report.txt there (whole, by a rename) and exits.
// With "start PROGRAM DIR" it is the launcher instead: it starts PROGRAM in
// DIR through the platform layer and exits at once (0 when started).
// With "watch" it starts a stop-request watcher, presses Ctrl+C on its own
// console twice: the first request writes first-request.txt, the second
// should end the process as Ctrl+C does (exit 3 when it does not).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

std::string utf8(std::wstring const& wide) {
    if (wide.empty()) return {};
    int const size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

int start_game(std::filesystem::path const& program, std::filesystem::path const& directory) {
    return ql::platform::start_detached_process(program, directory).ok() ? 0 : 2;
}

int run_as_game() {
    using namespace std::chrono_literals;
    for (auto const deadline = std::chrono::steady_clock::now() + 60s;
         std::filesystem::exists("hold.txt") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);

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

int watch_stop_requests() {
    using namespace std::chrono_literals;
    auto watcher = ql::platform::StopRequestWatcher::start([] {
        HANDLE const file = CreateFileW(L"first-request.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(file);
    });
    if (!watcher.ok()) return 2;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    for (auto const deadline = std::chrono::steady_clock::now() + 30s;
         !std::filesystem::exists("first-request.txt") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists("first-request.txt")) return 4;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    std::this_thread::sleep_for(30s);  // the second request ends the process long before
    return 3;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    int status = 0;
    if (arguments && count == 4 && std::wstring(arguments[1]) == L"start")
        status = start_game(arguments[2], arguments[3]);
    else if (arguments && count == 2 && std::wstring(arguments[1]) == L"watch")
        status = watch_stop_requests();
    else
        status = run_as_game();
    LocalFree(arguments);
    return status;
}
