# SPDX-License-Identifier: MIT
"""Marked sections of docs/benchmarks.md, each written by its own script:
<!-- section: NAME --> ... <!-- /section: NAME -->."""
import os
import re

PATTERN = re.compile(r"<!-- section: (\S+) -->\n.*?<!-- /section: \1 -->\n", re.S)


def sections(path):
    """The marked sections of a file, in order, as {name: text}."""
    if not os.path.exists(path):
        return {}
    return {m.group(1): m.group(0) for m in PATTERN.finditer(open(path).read())}


def replace_section(path, name, body):
    """Puts `body` into the section NAME, replacing it or appending it."""
    block = f"<!-- section: {name} -->\n{body.rstrip()}\n<!-- /section: {name} -->\n"
    text = open(path).read() if os.path.exists(path) else ""
    if f"<!-- section: {name} -->" in text:
        text = PATTERN.sub(lambda m: block if m.group(1) == name else m.group(0), text)
    else:
        text = text.rstrip("\n") + "\n\n" + block
    open(path, "w").write(text)
