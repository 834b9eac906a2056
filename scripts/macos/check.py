#!/usr/bin/python3
"""Checks that the cross-built programs are what a Mac with nothing added
runs: for each program one line, and exit status 1 if any fails.

- a thin Mach-O 64-bit executable for x86_64 (no other architecture);
- LC_BUILD_VERSION: platform macOS, minos 13.0;
- the libraries it loads are only /usr/lib/libSystem.B.dylib and the ones
  LOADS names for it (/usr/lib/libobjc.A.dylib, frameworks under
  /System/Library/Frameworks/); no run path (LC_RPATH);
- every undefined symbol is bound to one of those libraries (two-level
  namespace) and that library exports it: libSystem's list is the one the
  toolchain ships for macOS 13, the frameworks' and libobjc's are
  scripts/macos/frameworks/*/symbols;
- the build information compiled in: the source digest of this tree (the
  one a Linux build of it reports) in transport, input and agent, and
  "darwin" and "amd64" in input and agent (the transport reports neither).
  With --linux-bin, the Linux programs there are asked for their digest.

  scripts/macos/check.py [--linux-bin DIR] BIN_DIR
"""
import json
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import stubs  # noqa: E402

OTOOL = "llvm-otool-14"
NM = "llvm-nm-14"
PROGRAMS = ["kestrovane-transport", "kestrovane-input", "kestrovane-agent", "kestrovane-wol"]
WITH_BUILD_INFO = {"kestrovane-transport", "kestrovane-input", "kestrovane-agent"}
WITH_PLATFORM = {"kestrovane-input", "kestrovane-agent"}
# Besides libSystem, the libraries each program may load: the Objective-C
# runtime ("objc") and frameworks, as named in scripts/macos/frameworks.
LOADS = {
    "kestrovane-transport": {"Security", "CoreFoundation", "CFNetwork"},
    "kestrovane-input": {"objc", "ApplicationServices", "CoreGraphics", "AppKit", "Foundation", "CoreFoundation",
                         "ScreenCaptureKit"},
    "kestrovane-agent": {"objc", "AppKit", "Foundation", "CoreFoundation"},
    "kestrovane-wol": set(),
}
SYSTEM = "/usr/lib/libSystem.B.dylib"
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_X86_64 = 0x01000007
MH_EXECUTE = 2


def cache_dir():
    if os.environ.get("KV_CACHE_DIR"):
        return os.environ["KV_CACHE_DIR"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kestrovane")


def tbd_exports(text):
    """The x86_64-macos names a text stub exports (all its documents)."""
    names = set()
    targets = []
    prefix = {"symbols": "", "weak-symbols": "", "thread-local-symbols": "", "objc-classes": None,
              "objc-eh-types": "_OBJC_EHTYPE_$_", "objc-ivars": "_OBJC_IVAR_$_"}
    for m in re.finditer(r"(targets|[a-z-]+):\s*\[([^\]]*)\]", text):
        key, body = m.group(1), m.group(2)
        items = [i.strip().strip("'\"") for i in body.split(",") if i.strip()]
        if key == "targets":
            targets = items
            continue
        if key not in prefix or "x86_64-macos" not in targets:
            continue
        for item in items:
            if prefix[key] is None:
                names |= {f"_OBJC_CLASS_$_{item}", f"_OBJC_METACLASS_$_{item}"}
            else:
                names.add(prefix[key] + item)
    return names


def exports_by_library():
    """{install name: exported names} for every library a program may load."""
    libsystem = os.path.join(cache_dir(), "zig-0.11.0", "lib", "libc", "darwin", "libSystem.13.tbd")
    with open(libsystem) as f:
        found = {SYSTEM: tbd_exports(f.read())}
    for library, (symbols, classes) in stubs.libraries().items():
        found[stubs.install_name(library)] = stubs.exported_names(library, symbols, classes)
    return found


def header(path):
    with open(path, "rb") as f:
        magic, cputype, _, filetype = struct.unpack("<IiII", f.read(16))
    problems = []
    if magic != MH_MAGIC_64:
        problems.append("not a thin 64-bit Mach-O file" + (" (universal)" if magic == 0xBEBAFECA else ""))
    elif cputype != CPU_TYPE_X86_64:
        problems.append(f"CPU type {cputype:#x}, not x86_64")
    elif filetype != MH_EXECUTE:
        problems.append("not an executable")
    return problems


def load_commands(path):
    """[(command, {field: value})] as llvm-otool prints them."""
    out = subprocess.run([OTOOL, "-l", path], capture_output=True, text=True, check=True).stdout
    commands = []
    for line in out.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "cmd":
            commands.append((words[1], {}))
        elif commands and len(words) >= 2:
            commands[-1][1].setdefault(words[0], " ".join(words[1:]))
    return commands


def check_loads(program, commands, exports):
    problems, libraries = [], []
    builds = [fields for cmd, fields in commands if cmd == "LC_BUILD_VERSION"]
    if len(builds) != 1 or builds[0].get("platform") != "macos" or builds[0].get("minos") != "13.0":
        problems.append(f"build version {builds}, not macos minos 13.0")
    for cmd, fields in commands:
        if cmd in ("LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LAZY_LOAD_DYLIB",
                   "LC_LOAD_UPWARD_DYLIB"):
            name = fields.get("name", "").split(" (offset")[0]
            libraries.append(name)
            allowed = name == SYSTEM or (name in exports and name in {
                stubs.install_name(library) for library in LOADS[program]})
            if not allowed:
                problems.append(f"loads {name}")
        elif cmd == "LC_RPATH":
            problems.append(f"run path {fields.get('path', '')}")
        elif cmd in ("LC_VERSION_MIN_MACOSX", "LC_DYLD_ENVIRONMENT"):
            problems.append(f"has {cmd}")
    if SYSTEM not in libraries:
        problems.append("does not load libSystem")
    return problems, libraries


def check_symbols(path, libraries, exports):
    """Each undefined symbol against the library it is bound to."""
    out = subprocess.run([NM, "-m", "-u", path], capture_output=True, text=True, check=True).stdout
    short = {}
    for name in libraries:
        base = os.path.basename(name)
        short[base.split(".")[0]] = name
        short[base] = name
    problems, count = [], 0
    for line in out.splitlines():
        m = re.match(r"\s*\(undefined\)\s+(?:weak\s+)?(?:external\s+)?(\S+)(?:\s+\(from (\S+)\))?", line)
        if not m:
            continue
        count += 1
        symbol, source = m.group(1), m.group(2)
        library = short.get(source) if source else None
        if library is None:
            problems.append(f"{symbol} bound to no library we load ({source or 'flat namespace'})")
        elif symbol not in exports.get(library, set()):
            problems.append(f"{symbol} is not exported by {library}")
    return problems, count


def source_digest():
    out = subprocess.run(["cmake", f"-DROOT={ROOT}", "-DPRINT=1", "-P",
                          os.path.join(ROOT, "cmake", "SourceDigest.cmake")], capture_output=True, text=True,
                         check=True)
    return (out.stdout + out.stderr).strip()


def strings(path):
    with open(path, "rb") as f:
        return set(s.decode() for s in re.findall(rb"[\x20-\x7e]{4,}(?=\0)", f.read()))


def linux_digest(linux_bin, program):
    path = os.path.join(linux_bin, program)
    out = subprocess.run([path, "--build-info"], capture_output=True, text=True, timeout=20)
    info = json.loads(out.stdout.splitlines()[0])
    return info.get("sourceSha256"), info.get("platform")


def check_build_info(path, program, digest, linux_bin):
    found = strings(path)
    wanted = [digest, "sourceSha256"] + (["platform", "darwin", "arch", "amd64"] if program in WITH_PLATFORM else [])
    problems = [f"no {what!r} string" for what in wanted if what not in found]
    if linux_bin:
        linux, platform = linux_digest(linux_bin, program)
        if linux != digest or platform not in (None, "linux"):
            problems.append(f"the Linux build reports {linux} ({platform}), not {digest}")
    return problems


def main(argv):
    linux_bin = None
    if len(argv) >= 2 and argv[0] == "--linux-bin":
        linux_bin, argv = argv[1], argv[2:]
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    bin_dir = argv[0]
    exports = exports_by_library()
    digest = source_digest()
    failed = 0
    for program in PROGRAMS:
        path = os.path.join(bin_dir, program)
        if not os.path.isfile(path):
            print(f"{program}: FAIL: missing ({path})")
            failed += 1
            continue
        problems = header(path)
        libraries, count = [], 0
        if not problems:
            loads, libraries = check_loads(program, load_commands(path), exports)
            symbols, count = check_symbols(path, libraries, exports)
            problems = loads + symbols
            if program in WITH_BUILD_INFO:
                problems += check_build_info(path, program, digest, linux_bin)
        if problems:
            failed += 1
            print(f"{program}: FAIL: " + "; ".join(problems[:8]) +
                  (f" (and {len(problems) - 8} more)" if len(problems) > 8 else ""))
            continue
        loaded = ", ".join(os.path.basename(l) for l in libraries)
        info = ""
        if program in WITH_BUILD_INFO:
            info = f"; build info {'darwin/amd64, ' if program in WITH_PLATFORM else ''}source {digest[:12]}"
            info += " (as the Linux build)" if linux_bin else ""
        print(f"{program}: ok: Mach-O x86_64, macOS minos 13.0, loads {loaded}; "
              f"{count} undefined symbols all exported{info}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
