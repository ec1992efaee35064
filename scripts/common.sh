# Sourced by the scripts in this folder and the benchmark scripts; defines functions only.

#   apt_install PACKAGE...
#                         installs the packages with apt (as root, or through sudo).
apt_install() {
  [ "$#" -gt 0 ] || return 0
  echo "Installing: $*"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "$@"
}

#   fail_on_sanitizer_reports DIR NAME
#                         prints every report file in DIR (one per process, from the sanitizer's
#                         log_path) under a heading and fails when there is one.
fail_on_sanitizer_reports() {
  local dir="$1" name="$2" found=0 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "==== $name report: $(basename "$f")"
    cat "$f"
  done
  [ "$found" -eq 0 ] || { echo "$name reports found" >&2; return 1; }
}

#   use_build_dir         sets $build: $KPX_BUILD_DIR as it is (no installing, no building), or
#                         else installs what is missing, builds, and uses build/.
use_build_dir() {
  build="${KPX_BUILD_DIR:-}"
  if [ -z "$build" ]; then
    scripts/setup.sh default >/dev/null
    build=build
  fi
}

# The simulated driver in a process of its own:
#   start_sim BUILD_DIR [SIM_OPTIONS...]
#                         starts build/sim/kpx-sim on a free loopback port, sets $address
#                         ("127.0.0.1:PORT") and ends the simulator when the calling script exits.
#                         With --qnt among the options it also sets $qnt_address (the simulated
#                         wavemeter); with --visa-aliases FILE it waits until FILE is written.
start_sim() {
  local build="$1"
  shift
  local want_qnt=0 want_aliases=0 arg
  for arg in "$@"; do
    [ "$arg" = "--qnt" ] && want_qnt=1
    [ "$arg" = "--visa-aliases" ] && want_aliases=1
  done
  sim_log=$(mktemp)
  "$build/sim/kpx-sim" --port 0 "$@" >"$sim_log" 2>&1 &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$sim_log"' EXIT
  address=""
  qnt_address=""
  for _ in $(seq 100); do
    address=$(sed -n 's/^KPX simulator listening on \([0-9.]*:[0-9]*\).*/\1/p' "$sim_log" | head -n 1)
    qnt_address=$(sed -n 's/^QNT simulator listening on \([0-9.]*:[0-9]*\).*/\1/p' "$sim_log" | head -n 1)
    if [ -n "$address" ] && { [ "$want_qnt" = 0 ] || [ -n "$qnt_address" ]; } &&
       { [ "$want_aliases" = 0 ] || grep -q "^VISA aliases written" "$sim_log"; }; then
      return 0
    fi
    sleep 0.05
  done
  cat "$sim_log"
  echo "simulator did not start" >&2
  return 1
}
