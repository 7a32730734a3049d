#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every function the public headers export has a section 3 page whose
SYNOPSIS gives the header's prototype (return type, name, parameters).
    check_synopsis.py HEADER... MAN_DIR"""
import glob
import re
import shlex
import sys


def normal(text):
    text = re.sub(r"\s+", " ", text).strip()
    return re.sub(r"\s*([*(),])\s*", r"\1", text)


def header_prototypes(path):
    source = open(path).read()
    source = re.sub(r"/\*.*?\*/", "", source, flags=re.S)
    protos = {}
    for m in re.finditer(r"ZEMBRA_API\s+([^;]*?)\s*ZEMBRA_NOEXCEPT\s*;", source, flags=re.S):
        decl = normal(m.group(1))
        name = re.search(r"(zembra_\w+)\(", decl).group(1)
        protos[name] = decl
    return protos


def page_prototypes(path):
    protos = {}
    in_synopsis = False
    return_type = None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(".Sh "):
            in_synopsis = line == ".Sh SYNOPSIS"
        elif in_synopsis and line.startswith(".Ft "):
            return_type = line[4:]
        elif in_synopsis and line.startswith(".Fn "):
            words = shlex.split(line[4:])
            name, params = words[0], words[1:]
            protos[name] = normal(f"{return_type} {name}({', '.join(params)})")
    return protos


def main():
    headers, man_dir = sys.argv[1:-1], sys.argv[-1]
    wanted = {}
    for header in headers:
        wanted.update(header_prototypes(header))
    documented = {}
    for page in glob.glob(f"{man_dir}/*.3"):
        documented.update(page_prototypes(page))
    problems = []
    for name, proto in sorted(wanted.items()):
        if name not in documented:
            problems.append(f"{name}: no manual page")
        elif documented[name] != proto:
            problems.append(f"{name}: page says {documented[name]!r}, header says {proto!r}")
    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(wanted)} functions, {len(problems)} without a matching page")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
