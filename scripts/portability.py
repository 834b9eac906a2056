#!/usr/bin/python3
"""Portability gate: the programs ship for macOS 13.0 on x86-64 and are
built and tested on Linux, so two checks run here over src/.

1. Linux-only calls, flags and paths outside the platform files (names
   ending in _linux, _darwin or _x11, and Objective-C++ files). Comments are
   ignored; string literals count (a "/proc/" path is a use). F_SETPIPE_SZ
   and F_GETPIPE_SZ are allowed inside an #ifdef of that flag.

2. Every portable source, and every unit test a Mac builds, compiled with
   clang and libc++ for x86_64-apple-macos13.0, syntax only. libc++'s availability markings for
   Apple platforms are switched on (Debian's build turns them off), so a
   library facility that macOS 13.0's C++ library lacks, such as
   floating-point std::to_chars, fails to compile. There is no macOS SDK
   here: the C library underneath is Debian's glibc, with the few Apple
   headers that libc++ and Boost ask for stood in by
   scripts/portability/apple_headers. This check therefore catches the C++
   library's availability and the Apple branches of libc++ and Boost, not C
   or POSIX declarations missing on macOS (step 1 covers the known ones).

Exit status 0 when both pass; 1 with one line per finding otherwise.
  scripts/portability.py [--no-compile]
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "scripts", "portability", "apple_headers")
LIBCXX = "/usr/lib/llvm-14/include/c++/v1"
CLANG = "/usr/bin/clang++-14"

PLATFORM_FILE = re.compile(r"(_linux|_darwin|_x11)\.(h|cpp)$|\.mm$")

LINUX_ONLY = [
    (re.compile(r"\bSOCK_CLOEXEC\b"), "SOCK_CLOEXEC (macOS has none: fcntl FD_CLOEXEC)"),
    (re.compile(r"\bSOCK_NONBLOCK\b"), "SOCK_NONBLOCK (macOS has none: fcntl O_NONBLOCK)"),
    (re.compile(r"\baccept4\s*\("), "accept4 (Linux only)"),
    (re.compile(r"\bpipe2\s*\("), "pipe2 (Linux only: pipe + fcntl)"),
    (re.compile(r"\bmemfd_create\b"), "memfd_create (Linux only)"),
    (re.compile(r"\bepoll_\w+|<sys/epoll\.h>"), "epoll (Linux only)"),
    (re.compile(r"\binotify_\w+|<sys/inotify\.h>"), "inotify (Linux only)"),
    (re.compile(r"\bsignalfd\b"), "signalfd (Linux only)"),
    (re.compile(r"\beventfd\b"), "eventfd (Linux only)"),
    (re.compile(r"\bprctl\b"), "prctl (Linux only)"),
    (re.compile(r"\bO_TMPFILE\b"), "O_TMPFILE (Linux only)"),
    (re.compile(r"\brenameat2\b"), "renameat2 (Linux only)"),
    (re.compile(r"/proc/"), "/proc (Linux only)"),
    (re.compile(r"\bunshare\b|\bCLONE_NEW\w+"), "namespaces (Linux only)"),
    (re.compile(r"\b__builtin_cpu_(supports|init|is)\b"),
     "__builtin_cpu_* (needs a runtime symbol Apple's toolchain lacks)"),
    (re.compile(r"\bchars_format\b"), "floating-point std::to_chars (macOS 13.3+)"),
]
PIPE_SIZE = re.compile(r"\bF_[SG]ETPIPE_SZ\b")
NO_SIGNAL = re.compile(r"\bMSG_NOSIGNAL\b")
NO_SIGNAL_FALLBACK = re.compile(r"^\s*#\s*ifndef\s+MSG_NOSIGNAL\b", re.MULTILINE)
PIPE_SIZE_GUARD = re.compile(r"^\s*#\s*(ifdef\s+F_[SG]ETPIPE_SZ\b|if\s+defined\s*\(?\s*F_[SG]ETPIPE_SZ\b)")


def without_comments(text):
    """The text with comments blanked (line breaks kept), strings untouched."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            # A raw string's body is kept as it is.
            raw = re.match(r'R"([^(\s]*)\(', text[i - 1:i + 20]) if i and text[i - 1] == "R" else None
            if raw:
                end = text.find(")" + raw.group(1) + '"', i)
                j = n if end < 0 else end + len(raw.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j += 1
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(path, text):
    findings = []
    code = without_comments(text)
    no_signal_fallback = bool(NO_SIGNAL_FALLBACK.search(code))
    guards = []  # one entry per open #if: whether it tests a pipe-size flag
    for number, line in enumerate(code.split("\n"), 1):
        directive = re.match(r"^\s*#\s*(\w+)", line)
        if directive:
            word = directive.group(1)
            if word.startswith("if"):
                guards.append(bool(PIPE_SIZE_GUARD.match(line)))
            elif word in ("else", "elif") and guards:
                guards[-1] = False
            elif word == "endif" and guards:
                guards.pop()
        for pattern, why in LINUX_ONLY:
            if pattern.search(line):
                findings.append(f"{path}:{number}: {why}")
        if NO_SIGNAL.search(line) and not no_signal_fallback:
            findings.append(f"{path}:{number}: MSG_NOSIGNAL without a fallback (some macOS SDKs lack it)")
        if PIPE_SIZE.search(line) and not PIPE_SIZE_GUARD.match(line) and not any(guards):
            findings.append(f"{path}:{number}: F_SETPIPE_SZ outside #ifdef F_SETPIPE_SZ (Linux only)")
    return findings


def sources():
    listed = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, capture_output=True, text=True, check=True)
    files = [f for f in listed.stdout.split() if re.search(r"\.(h|cpp|mm)$", f)]
    return [f for f in files if not PLATFORM_FILE.search(f)]


def mac_unit_tests():
    """The unit test sources a Mac builds (the namespace tests are Linux's)."""
    listed = subprocess.run(["git", "ls-files", "tests/unit", "tests/support"], cwd=ROOT, capture_output=True,
                            text=True, check=True)
    return [f for f in listed.stdout.split() if f.endswith(".cpp") and not f.endswith("_namespace_test.cpp")]


def apple_overlay(folder):
    """libc++'s site configuration with the vendor availability markings on."""
    with open(os.path.join(LIBCXX, "__config_site")) as f:
        site = f.read()
    site = site.replace("#define _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS", "")
    with open(os.path.join(folder, "__config_site"), "w") as f:
        f.write(site)


def apple_syntax(path, overlay):
    command = [
        CLANG, "--target=x86_64-apple-macos13.0", "-std=c++20", "-fsyntax-only", "-nostdinc++",
        "-isystem", overlay, "-isystem", LIBCXX, "-isystem", STAND_INS,
        "-isystem", "/usr/include/x86_64-linux-gnu",
        # glibc's headers under an Apple target: clang makes __nonnull a
        # keyword there, and defines no _GNU_SOURCE.
        "-Wno-keyword-macro", "-Wno-macro-redefined", "-D__nonnull(params)=", "-D_GNU_SOURCE",
        "-include", os.path.join(STAND_INS, "apple_extras.h"),
        "-DBOOST_ASIO_NO_DEPRECATED", "-DBOOST_ASIO_SEPARATE_COMPILATION", "-DBOOST_BEAST_SEPARATE_COMPILATION",
        "-I", os.path.join(ROOT, "src"), "-I", os.path.join(ROOT, "tests"),
        '-DKV_SOURCE_DIR="."', '-DKV_LAUNCHCTL_STANDIN="launchctl"', os.path.join(ROOT, path),
    ]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 0:
        return []
    errors = [line for line in result.stderr.splitlines() if ": error:" in line or "fatal error:" in line]
    return [f"{path}: macOS 13.0 build: {e}" for e in errors[:5]] or [f"{path}: macOS 13.0 build failed"]


def main(argv):
    files = sources()
    findings = []
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            findings += scan(path, f.read())
    compiled = 0
    if "--no-compile" not in argv:
        with tempfile.TemporaryDirectory(prefix="kv-portability-") as overlay:
            apple_overlay(overlay)
            portable = [f for f in files if f.endswith(".cpp")] + mac_unit_tests()
            with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
                for result in pool.map(lambda p: apple_syntax(p, overlay), portable):
                    findings += result
            compiled = len(portable)
    for finding in findings:
        print(finding)
    if findings:
        print(f"portability: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    print(f"portability: {len(files)} portable files scanned, {compiled} sources and unit tests compiled"
          " for x86_64-apple-macos13.0")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
