#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
cd build
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 600
