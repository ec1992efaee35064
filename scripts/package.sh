#!/usr/bin/env bash
# Builds the Debian packages kpx-suite (the window, the tools, the simulator) and kpx-tango
# (the Tango device server and its service) into OUTPUT_DIR (default packages/): a Release
# build of the five programs in build-release/ (the "package" preset), then cpack. The version
# is the project's, from project() in CMakeLists.txt.
# Usage: scripts/package.sh [--build-dir DIR] [OUTPUT_DIR]
#   --build-dir DIR   package the programs of an existing build tree instead (CI packages the
#                     RelWithDebInfo tree build/ that its tests use; cpack strips the binaries)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

build_dir=""
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="${2:?--build-dir needs a folder}"; shift 2 ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --version) sed -n 's/^project(kpx_suite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "one OUTPUT_DIR only" >&2; exit 2; }; out="$1"; shift ;;
  esac
done
out="${out:-packages}"
start=$(date +%s)

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
if [ -z "$build_dir" ]; then
  scripts/setup.sh package kpx_programs
  build_dir=build-release
else
  # The install prefix only changes the install scripts: nothing is recompiled.
  cmake -DCMAKE_INSTALL_PREFIX=/usr "$build_dir" >/dev/null
  cmake --build "$build_dir" --target kpx_programs
fi

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$work" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
for deb in "$work"/*.deb; do
  mv -f "$deb" "$out/"
  echo "$out/$(basename "$deb") $(du -k "$out/$(basename "$deb")" | cut -f1) KiB"
done
echo "packaged in $(( $(date +%s) - start )) s"
