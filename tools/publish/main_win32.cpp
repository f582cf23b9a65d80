// Windows hands the arguments over as UTF-16; they are turned into UTF-8
// once, here, and become wide again only at the system's calls (paths are
// made from UTF-8 with utf8_path). The console shows the UTF-8 output as
// such.
#include <windows.h>

#include "tools/publish/main.h"

namespace {

std::string utf8_text(wchar_t const* wide) {
    int const size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(utf8_text(argv[i]));
    return ql::publish::run_publisher(arguments);
}
