#!/bin/sh
# Start-up time: `wendlar-client whoami` with the storage key in a real
# keyring (a private session bus and keyring daemon under a scratch HOME)
# beside the same command on the device-key path (no session bus).
# Usage: startup.sh BUILD_DIR
set -eu

# Prints the median and the mean wall time of $STARTUP_RUNS runs of whoami.
# The first run (which creates the key and the identity) is not counted.
time_whoami() {
  "$STARTUP_BIN" whoami >/dev/null
  i=0
  times="$WENDLAR_DATA_DIR.times"
  : >"$times"
  while [ $i -lt "$STARTUP_RUNS" ]; do
    t0=$(date +%s%N)
    "$STARTUP_BIN" whoami >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000)) >>"$times"
    i=$((i + 1))
  done
  sort -n "$times" | awk '{v[NR]=$1; s+=$1}
    END {printf "median %.2f ms, mean %.2f ms over %d runs\n", v[int((NR+1)/2)]/1000, s/NR/1000, NR}'
}

# Inside the private session: start the keyring daemon, then time.
if [ "${1:-}" = --in-session ]; then
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  time_whoami
  exit 0
fi

STARTUP_BIN="$(cd "${1:-build}" && pwd)/wendlar-client"
STARTUP_RUNS=${STARTUP_RUNS:-30}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
# None of the caller's own settings (WENDLAR_*, DBUS_*) reach the program.
for v in $(env | sed -n 's/^\(WENDLAR_[A-Za-z0-9_]*\)=.*/\1/p; s/^\(DBUS_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
export STARTUP_BIN STARTUP_RUNS HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run"
unset XDG_DATA_HOME WENDLAR_PROFILE DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

keyring=$(WENDLAR_DATA_DIR="$tmp/keyring-data" dbus-run-session -- "$0" --in-session 2>/dev/null)
if [ ! -e "$tmp/keyring-data/wendlar-default-oskey-in-keyring.bin" ]; then
  echo "startup: the keyring did not take the key" >&2
  exit 1
fi
devkey=$(WENDLAR_DATA_DIR="$tmp/devkey-data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent time_whoami)

printf '%-40s %s\n' "whoami, key in the OS keyring:" "$keyring"
printf '%-40s %s\n' "whoami, key in the device-key file:" "$devkey"
