// Holds a file open the way another program would (the running game, a virus
// scanner), for the tests and by-hand runs of files in use on Windows:
//
//   hold_file PATH none|read forever|MILLISECONDS [READY_FILE]
//
// Opens PATH for reading with the sharing named (none: nobody else may open
// it at all; read: others may read it, but not write, rename, replace or
// delete it), prints "held" and creates READY_FILE when one is named, then
// holds the file until it is killed ("forever") or for MILLISECONDS, closes
// it and prints "released". Exit status 0, or 2 when PATH cannot be opened
// and 3 for a usage error. Built only for Windows.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4 || argc > 5) {
        std::fputs("usage: hold_file PATH none|read forever|MILLISECONDS [READY_FILE]\n", stderr);
        return 3;
    }
    std::wstring const sharing_name = argv[2];
    std::wstring const duration = argv[3];
    if (sharing_name != L"none" && sharing_name != L"read") {
        std::fputs("hold_file: the sharing is none or read\n", stderr);
        return 3;
    }
    DWORD const sharing = sharing_name == L"read" ? FILE_SHARE_READ : 0;
    HANDLE const file =
        CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open the file (system error %lu)\n", GetLastError());
        return 2;
    }
    std::puts("held");
    std::fflush(stdout);
    if (argc == 5) {
        HANDLE const ready =
            CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    }
    if (duration == L"forever") {
        for (;;) Sleep(INFINITE);
    }
    Sleep(static_cast<DWORD>(std::wcstoul(duration.c_str(), nullptr, 10)));
    CloseHandle(file);
    std::puts("released");
    std::fflush(stdout);
    return 0;
}
