#!/usr/bin/python3
"""Text stubs (.tbd) for the macOS frameworks and libobjc, from the symbol
lists in scripts/macos/frameworks/*/symbols: each stub exports only the
listed names, under the library's real install name, so the linker records
the path a Mac loads and refuses a name nobody listed.

  scripts/macos/stubs.py OUT    writes OUT/<Name>.framework/<Name>.tbd and OUT/libobjc.tbd
"""
import os
import sys

FRAMEWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frameworks")


def install_name(library):
    if library == "objc":
        return "/usr/lib/libobjc.A.dylib"
    return f"/System/Library/Frameworks/{library}.framework/Versions/A/{library}"


def libraries():
    """{library: (symbols, objc classes)} from the symbol lists."""
    found = {}
    for library in sorted(os.listdir(FRAMEWORKS)):
        path = os.path.join(FRAMEWORKS, library, "symbols")
        if not os.path.isfile(path):
            continue
        symbols, classes = [], []
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if not words:
                    continue
                if words[0] == "objc-class" and len(words) == 2:
                    classes.append(words[1])
                elif len(words) == 1:
                    symbols.append(words[0])
                else:
                    raise SystemExit(f"{path}: cannot read the line {line.strip()!r}")
        found[library] = (sorted(set(symbols)), sorted(set(classes)))
    return found


def exported_names(library, symbols, classes):
    """The Mach-O symbol names a stub exports."""
    names = {"_" + s for s in symbols}
    for c in classes:
        names |= {f"_OBJC_CLASS_$_{c}", f"_OBJC_METACLASS_$_{c}"}
    return names


def stub(library, symbols, classes):
    lines = [
        "--- !tapi-tbd",
        "tbd-version:     4",
        "targets:         [ x86_64-macos ]",
        f"install-name:    '{install_name(library)}'",
    ]
    if symbols or classes:
        lines += ["exports:", "  - targets:         [ x86_64-macos ]"]
        if symbols:
            lines.append("    symbols:         [ " + ", ".join("_" + s for s in symbols) + " ]")
        if classes:
            lines.append("    objc-classes:    [ " + ", ".join(classes) + " ]")
    lines.append("...")
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = argv[0]
    for library, (symbols, classes) in libraries().items():
        if library == "objc":
            path = os.path.join(out, "libobjc.tbd")
        else:
            path = os.path.join(out, f"{library}.framework", f"{library}.tbd")
        write_if_changed(path, stub(library, symbols, classes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
