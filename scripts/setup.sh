#!/usr/bin/env bash
# Installs the build dependencies (only those missing), configures and builds.
# Usage: scripts/setup.sh [preset [target...]]   (default preset: "default"; all targets)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
preset="${1:-default}"
shift || true

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/packages.txt

apt_install "${missing[@]}"

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake --preset "$preset" >/dev/null
if [ "$#" -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
