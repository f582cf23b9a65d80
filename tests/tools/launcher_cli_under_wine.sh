#!/bin/sh
# launcher-cli.exe (QL_WINDOWS_CLI) under Wine's 64-bit loader, started the
# way the black-box tests start launcher-cli: the same arguments, standard
# streams and exit status. The loader becomes the Windows process itself, so
# a SIGINT sent to this process id reaches the program as Ctrl+C.
exec "${QL_WINE64:-/usr/lib/wine/wine64}" "$QL_WINDOWS_CLI" "$@"
