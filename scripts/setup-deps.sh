#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# As root it runs apt-get itself; otherwise it prints the one command to run.
set -euo pipefail

packages=(g++ cmake make ninja-build pkg-config binutils libunicorn-dev libcapstone-dev
          libyaml-cpp-dev libcli11-dev libelf-dev googletest libgtest-dev libgmock-dev
          clang libclang-rt-14-dev
          libboost-dev           # HTTP and WebSocket for the browser view (Boost.Beast)
          nasm                   # DOS programs for the tests
          gdb                    # the debugger the stub is tested with
          chromium               # the browser the page is tested in
          fonts-nanum            # Korean glyphs for the page's terminal in it
          picocom x11-utils      # the serial terminal users attach to a pty; luit comes in
                                 # x11-utils (Debian's luit package breaks x11-utils, which
                                 # chromium needs, so the two would remove each other)
          xfonts-encodings       # luit's EUC-KR table
          sigrok-cli)            # reads the waveform back in the tests

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the page's script packages (the machine's Node.js, or Debian's).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # One transaction first; if apt cannot solve the set at once, one package at a time (the
  # same packages install one by one where the joint request is refused).
  if ! apt-get install -y -qq "${missing[@]}" >/dev/null; then
    for p in "${missing[@]}"; do apt-get install -y -qq "$p" >/dev/null; done
  fi
else
  echo "setup: missing Debian packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
