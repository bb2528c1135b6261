#!/bin/sh
# The storage key with a real desktop keyring: a private D-Bus session with
# its own keyring daemon under a temporary HOME, so the user's keyring is
# never reached.
#   1. first start: the key goes into the keyring, the marker is written,
#      no device-key file is left;
#   2. second start: the same key comes back (the same identity opens);
#   3. a device-key file made without a keyring is handed over to it;
#   4. the keyring locked, the marker present: the notice and status 2.
# Usage: keyring_session.sh path/to/wendlar-client
set -eu

bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"

# None of the caller's own settings (WENDLAR_*, DBUS_*) reach the program.
for v in $(env | sed -n 's/^\(WENDLAR_[A-Za-z0-9_]*\)=.*/\1/p; s/^\(DBUS_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
export HOME="$tmp" WENDLAR_DATA_DIR="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
unset XDG_DATA_HOME WENDLAR_PROFILE DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
data="$tmp/data"
status=0

fail() {
  echo "FAIL: $*" >&2
  status=1
}

# Runs the program inside a fresh session bus. $1: "unlocked" or "locked";
# the rest: the program's arguments. Output in $tmp/out, $tmp/err, $tmp/rc.
in_session() {
  mode=$1
  shift
  if [ "$mode" = unlocked ]; then
    start='printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null'
  else
    start='gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1'
  fi
  dbus-run-session -- sh -c "$start; \"\$0\" \"\$@\" >'$tmp/out' 2>'$tmp/err'; echo \$? >'$tmp/rc'" \
    "$bin" "$@" 2>/dev/null || true
}

# 1. First start with a working keyring.
in_session unlocked whoami
[ "$(cat "$tmp/rc")" = 0 ] || fail "first start: status $(cat "$tmp/rc"): $(cat "$tmp/err")"
cp "$tmp/out" "$tmp/first"
[ "$(cat "$data/wendlar-default-oskey-in-keyring.bin" 2>/dev/null)" = 1 ] || fail "first start: no marker"
[ ! -e "$data/wendlar-default-devkey.bin" ] || fail "first start: a device-key file was left"

# 2. Second start: the key comes from the keyring.
in_session unlocked whoami
[ "$(cat "$tmp/rc")" = 0 ] || fail "second start: status $(cat "$tmp/rc"): $(cat "$tmp/err")"
cmp -s "$tmp/out" "$tmp/first" || fail "second start: another identity"

# 3. A profile that started without a keyring hands its device key over.
WENDLAR_PROFILE=moved DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$bin" whoami >"$tmp/moved" 2>"$tmp/err" ||
  fail "no keyring: $(cat "$tmp/err")"
[ -e "$data/wendlar-moved-devkey.bin" ] || fail "no keyring: no device-key file"
WENDLAR_PROFILE=moved in_session unlocked whoami
cmp -s "$tmp/out" "$tmp/moved" || fail "hand-over: another identity: $(cat "$tmp/err")"
[ ! -e "$data/wendlar-moved-devkey.bin" ] || fail "hand-over: the device-key file stayed"
[ -e "$data/wendlar-moved-oskey-in-keyring.bin" ] || fail "hand-over: no marker"

# 4. The keyring locked while the marker says it holds the key.
in_session locked whoami
[ "$(cat "$tmp/rc")" = 2 ] || fail "locked: status $(cat "$tmp/rc")"
readme="$data/wendlar-default-KEYRING-LOCKED-README.txt.bin"
[ "$(wc -c <"$readme" 2>/dev/null)" = 351 ] || fail "locked: README is not the 351-byte notice"
{ cat "$readme"; echo; } | cmp -s - "$tmp/err" || fail "locked: standard error is not the notice and an empty line"
[ ! -s "$tmp/out" ] || fail "locked: output on standard output"
[ ! -e "$data/wendlar-default-devkey.bin" ] || fail "locked: a device-key file was made"

[ $status = 0 ] && echo "keyring session: all checks passed"
exit $status
