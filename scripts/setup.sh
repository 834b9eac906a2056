#!/usr/bin/env bash
# Installs the Debian packages the project needs to build and test.
# Idempotent: does nothing (and says nothing) when everything is present.
set -euo pipefail

# On macOS: Homebrew's formulae (x86-64 builds use the Intel prefix,
# /usr/local), and aiohttp for the development service the transport's unit
# tests start with /usr/bin/python3.
if [ "$(uname -s)" = "Darwin" ]; then
  formulae=(cmake ninja pkgconf ccache boost openssl@3 pcre2 pugixml googletest)
  if ! command -v brew >/dev/null; then
    echo "setup: Homebrew is needed to install ${formulae[*]}" >&2
    exit 1
  fi
  missing=()
  for f in "${formulae[@]}"; do
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    brew install --quiet "${missing[@]}"
  fi
  if ! /usr/bin/python3 -c 'import aiohttp' 2>/dev/null; then
    echo "setup: installing aiohttp for /usr/bin/python3"
    /usr/bin/python3 -m pip install --user --quiet aiohttp
  fi
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libpcre2-dev libpugixml-dev
  libgtest-dev libgmock-dev googletest
  clang clang-format libclang-rt-14-dev libc++-dev libc++abi-dev
  libx11-dev libxtst-dev xvfb x11-utils
  python3 python3-pytest python3-aiohttp python3-xlib python3-jsonschema
  iproute2 util-linux procps tinyproxy-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
