#!/usr/bin/python3
"""Portability gate: the programs ship for macOS 13.0 on x86-64 and are
built and tested on Linux.

Linux-only calls, flags, headers and paths outside the platform files (names
ending in _linux, _darwin or _x11, Objective-C++ files, and the unit tests of
Linux's network namespaces), in src/ and in the unit tests a Mac builds
(tests/unit, tests/support). Comments are ignored; string literals count (a
"/proc/" path is a use). F_SETPIPE_SZ and F_GETPIPE_SZ are allowed inside an
#ifdef of that flag, and anything in a branch of an #if that holds on Linux
only (#ifdef __linux__, the #else of #ifdef __APPLE__, ...).

What the C library and frameworks of a Mac really declare is checked by the
cross build of the shipped programs (make macos-release, scripts/macos),
which compiles every source file against them and links.

Exit status 0 when it passes; 1 with one line per finding otherwise.
  scripts/portability.py
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Platform files, and the unit tests of Linux's network namespaces.
PLATFORM_FILE = re.compile(r"(_linux|_darwin|_x11)\.(h|cpp)$|\.mm$|_namespace_test\.cpp$")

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
    (re.compile(r"#\s*include\s*<linux/"), "<linux/...> header (Linux only)"),
    (re.compile(r"\bTCP_INFO\b"), "TCP_INFO (Linux only: TCP_CONNECTION_INFO on macOS)"),
    (re.compile(r"\bSIOCOUTQ\b"), "SIOCOUTQ (Linux only: SO_NWRITE on macOS)"),
    (re.compile(r"\bMSG_MORE\b"), "MSG_MORE (Linux only)"),
    (re.compile(r"\bTCP_USER_TIMEOUT\b"), "TCP_USER_TIMEOUT (Linux only)"),
    (re.compile(r"\bCLOCK_BOOTTIME\b"), "CLOCK_BOOTTIME (Linux only)"),
    (re.compile(r"\bgetrandom\s*\("), "getrandom (Linux only: getentropy)"),
    (re.compile(r"\bposix_fallocate\b"), "posix_fallocate (not on macOS)"),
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


# Conditions that hold on Linux only, or on Apple only: a unit test may keep
# a Linux-only branch beside the Apple one.
LINUX_CONDITION = re.compile(r"^\s*#\s*(ifdef\s+__linux__|ifndef\s+__APPLE__|"
                             r"(el)?if\s+(.*&&\s*)?(defined\s*\(?\s*__linux__|!\s*defined\s*\(?\s*__APPLE__)"
                             r"(?!.*\|\|))")
APPLE_CONDITION = re.compile(r"^\s*#\s*(ifdef\s+__APPLE__|ifndef\s+__linux__|"
                             r"(el)?if\s+defined\s*\(?\s*__APPLE__\s*\)?\s*$)")


def scan(path, text):
    findings = []
    code = without_comments(text)
    no_signal_fallback = bool(NO_SIGNAL_FALLBACK.search(code))
    # One entry per open #if: [tests a pipe-size flag, Linux only, Apple only].
    guards = []
    for number, line in enumerate(code.split("\n"), 1):
        directive = re.match(r"^\s*#\s*(\w+)", line)
        if directive:
            word = directive.group(1)
            if word.startswith("if"):
                guards.append([bool(PIPE_SIZE_GUARD.match(line)), bool(LINUX_CONDITION.match(line)),
                               bool(APPLE_CONDITION.match(line))])
            elif word in ("else", "elif") and guards:
                apple = guards[-1][2]
                guards[-1] = [False, apple and word == "else", False]
                if word == "elif":
                    guards[-1][1] = bool(LINUX_CONDITION.match(line))
            elif word == "endif" and guards:
                guards.pop()
        if any(g[1] for g in guards):
            continue
        for pattern, why in LINUX_ONLY:
            if pattern.search(line):
                findings.append(f"{path}:{number}: {why}")
        if NO_SIGNAL.search(line) and not no_signal_fallback:
            findings.append(f"{path}:{number}: MSG_NOSIGNAL without a fallback (some macOS SDKs lack it)")
        if PIPE_SIZE.search(line) and not PIPE_SIZE_GUARD.match(line) and not any(g[0] for g in guards):
            findings.append(f"{path}:{number}: F_SETPIPE_SZ outside #ifdef F_SETPIPE_SZ (Linux only)")
    return findings


def sources():
    listed = subprocess.run(["git", "ls-files", "src", "tests/unit", "tests/support"], cwd=ROOT,
                            capture_output=True, text=True, check=True)
    files = [f for f in listed.stdout.split() if re.search(r"\.(h|cpp|mm)$", f)]
    return [f for f in files if not PLATFORM_FILE.search(f)]


def main(argv):
    files = sources()
    findings = []
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            findings += scan(path, f.read())
    for finding in findings:
        print(finding)
    if findings:
        print(f"portability: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    print(f"portability: {len(files)} portable files scanned")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
