#!/usr/bin/env python3
"""Writes the code point table of lower_case.h from Python's str.lower().

The table holds every code point whose lower case is one other code point,
as runs of code points with the same distance to their lower case, taken
every first or every second code point. U+0130 is left out: its lower case
is two code points, which lower_case.h writes out itself. The Unicode version
is Python's (unicodedata.unidata_version) and must be the one the header
names.

  lower_case_table.py HEADER           rewrites the table in HEADER
  lower_case_table.py --check HEADER   fails when HEADER's table differs
                                       (exit 77, a skip, under another
                                       Unicode version than HEADER's)
"""
import re
import sys
import unicodedata

TABLE = re.compile(r"(inline constexpr Run kRuns\[\] = \{\n)(.*?)(\};\n)", re.S)
VERSION = re.compile(r"\(Unicode (\d+\.\d+\.\d+)\)")


def runs():
    found = []  # [first, last, delta, stride]
    for code_point in range(0x110000):
        if code_point == 0x130 or 0xD800 <= code_point <= 0xDFFF:
            continue
        lower = chr(code_point).lower()
        if len(lower) != 1 or ord(lower) == code_point:
            continue
        delta = ord(lower) - code_point
        if found:
            run = found[-1]
            gap = code_point - run[1]
            if run[2] == delta and (gap == run[3] or (run[0] == run[1] and gap in (1, 2))):
                run[1] = code_point
                run[3] = gap
                continue
        found.append([code_point, code_point, delta, 1])
    return found


def table_text():
    return "".join(f"    {{0x{first:04X}, 0x{last:04X}, {delta}, {stride}}},\n" for first, last, delta, stride in runs())


def main(arguments):
    check = arguments[:1] == ["--check"]
    if check:
        arguments = arguments[1:]
    if len(arguments) != 1:
        sys.exit(__doc__)
    path = arguments[0]
    with open(path, encoding="utf-8") as header:
        text = header.read()
    version = VERSION.search(text)
    if not version:
        sys.exit(f"{path} names no Unicode version")
    if version.group(1) != unicodedata.unidata_version:
        # Another Python cannot say whether the table is right: a skip (77),
        # not a failure.
        print(f"{path} names Unicode {version.group(1)}, this Python has {unicodedata.unidata_version}")
        sys.exit(77 if check else 1)
    table = TABLE.search(text)
    if not table:
        sys.exit(f"{path}: no kRuns table")
    generated = table_text()
    if check:
        if table.group(2) != generated:
            sys.exit(f"{path}: the table differs from str.lower() of Unicode {unicodedata.unidata_version}; "
                     f"run {sys.argv[0]} {path}")
        print(f"{path}: the table matches str.lower() ({len(runs())} runs)")
        return
    text = text[:table.start(2)] + generated + text[table.end(2):]
    with open(path, "w", encoding="utf-8") as header:
        header.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
