#!/bin/sh
# A Windows process's memory around a burst (docs/design.md, "Memory after a
# burst"): builds bench/windows_burst_memory.cpp with MinGW-w64 and runs it
# against a Windows build's DLL under Wine. Run by hand, as report.py is:
# its figures are for people, and Wine shows a Windows heap only so far.
#
#   bench/windows-burst-memory.sh BUILD [MB_PER_SECOND]
#   bench/windows-burst-memory.sh --check   only check that it compiles
#
# BUILD is a 32-bit Windows build (cmake --preset windows-x86 builds
# build-windows-x86), MB_PER_SECOND the producers' rate (default 30). Run
# cmake/wine/run.sh --setup once first. Exit status: the program's; 2 for a
# usage error.
set -eu

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,13s/^# \{0,1\}//p' "$0"
  [ $# -lt 1 ] && exit 2 || exit 0
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
compile() {
  i686-w64-mingw32-g++-posix -O2 -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
    -Werror -I"$repo/include" "$repo/bench/windows_burst_memory.cpp" "$@"
}
if [ "$1" = --check ]; then
  compile -fsyntax-only
  exit 0
fi
build=$(cd "$1" && pwd)
dll="$build/bin/Quorlan Streaming Server.dll"
if [ ! -f "$dll" ]; then
  echo "windows-burst-memory.sh: no $dll (build it: cmake --preset windows-x86 && cmake --build build-windows-x86 -j2)" >&2
  exit 2
fi
exe="$build/bin/burst-memory.exe"
compile -o "$exe" -static -lpsapi
exec "$repo/cmake/wine/run.sh" "$exe" "$dll" "${2:-30}"
