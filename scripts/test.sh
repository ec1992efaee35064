#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the plain build, the Debian packages
# built from it and checked, then the whole suite under ASan + UBSan, then the threaded parts
# under TSan. Fails when a test fails, a package check fails or a sanitizer reports. `--plain`
# runs only the plain build's tests (the quick loop while developing).
# Usage: scripts/test.sh [--plain]
set -euo pipefail
cd "$(dirname "$0")/.."
plain_only=0
case "${1:-}" in
  --plain) plain_only=1 ;;
  "") ;;
  -h|--help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "unknown option: $1" >&2; exit 2 ;;
esac

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "plain build and tests"
scripts/setup.sh default
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 600)
[ "$plain_only" -eq 1 ] && exit 0

step "Debian packages"
rm -rf build/packages
scripts/package.sh --build-dir build build/packages
/usr/bin/python3 tests/packaging/check_packages.py build/packages

step "AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh
step "ThreadSanitizer"
scripts/tsan.sh
step "all passed"
