# Sourced by the run, screenshot and benchmark scripts.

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
#   start_sim BUILD_DIR   starts build/sim/kpx-sim on a free loopback port, sets $address
#                         ("127.0.0.1:PORT") and ends the simulator when the calling script exits.
start_sim() {
  local build="$1"
  sim_log=$(mktemp)
  "$build/sim/kpx-sim" --port 0 >"$sim_log" 2>&1 &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$sim_log"' EXIT
  address=""
  for _ in $(seq 100); do
    address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$sim_log" | head -n 1)
    [ -n "$address" ] && return 0
    sleep 0.05
  done
  cat "$sim_log"
  echo "simulator did not start" >&2
  return 1
}
