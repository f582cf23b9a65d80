// Windows hands the arguments over as UTF-16; they are turned into UTF-8
// once, here, and become wide again only at the system's calls (paths are
// made from UTF-8 with utf8_path). The console shows the UTF-8 output as
// such.
#include <windows.h>

#include "platform/platform.h"
#include "tools/publish/main.h"

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments = ql::platform::utf8_arguments(argc, argv);
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's own name
    return ql::publish::run_publisher(arguments);
}
