#!/usr/bin/env python3
"""Checks that every #include under src/ points down the layers, never up or
sideways into another program:

    common  <-  transport/async  <-  transport/protocol  <-  transport (the
    program's concerns)  <-  transport/session  <-  transport/main.cpp

and input, agent and wol each see only themselves and common. Exits 1 with
one line per offending include.

    scripts/check_layers.py [SOURCE_ROOT]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# What each layer may include, itself included.
ALLOWED = {
    "common": {"common"},
    "async": {"common", "async"},
    "protocol": {"common", "async", "protocol"},
    "transport": {"common", "async", "protocol", "transport"},
    "session": {"common", "async", "protocol", "transport", "session"},
    "main": {"common", "async", "protocol", "transport", "session", "main"},
    "input": {"common", "input"},
    "agent": {"common", "agent"},
    "wol": {"common", "wol"},
}


def layer(path):
    """The layer of a path relative to src/ (as it is written in an include)."""
    parts = pathlib.PurePosixPath(path).parts
    if not parts:
        return None
    top = parts[0]
    if top == "transport":
        if len(parts) == 2:
            return "main" if parts[1] == "main.cpp" else "transport"
        return parts[1] if parts[1] in ("async", "protocol", "session") else None
    return top if top in ALLOWED else None


def violations(src):
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".mm") or not file.is_file():
            continue
        own = layer(file.relative_to(src).as_posix())
        if own is None:
            continue
        text = file.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            theirs = layer(target)
            if theirs is None:
                # Relative includes resolve beside the file.
                theirs = layer((file.parent / target).resolve().relative_to(src.resolve()).as_posix()) \
                    if (file.parent / target).exists() else None
            if theirs is not None and theirs not in ALLOWED[own]:
                line = text.count("\n", 0, match.start()) + 1
                yield f"{file.relative_to(src.parent)}:{line}: the {own} layer includes {target} ({theirs})"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = list(violations(root / "src"))
    for v in found:
        print(v)
    if found:
        print(f"layers: {len(found)} include(s) point up or across", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
