#!/usr/bin/env bash
# A private Tor network on 127.0.0.1 for the tests, built from nothing:
# three directory authorities, an exit that can reach only loopback, a
# middle relay and an obfs4 bridge.
#
#   tornet.sh start DIR   build the network in DIR (wiped first), start it,
#                         wait until clients can use it, then return
#   tornet.sh stop DIR    stop every process that `start` recorded
#
# After `start`, DIR holds:
#   client.torrc          options for a client of this network (the
#                         authorities and the test-network switches)
#   obfs4-bridge.line     the bridge's obfs4 line ("obfs4 127.0.0.1:P FP cert=... iat-mode=0")
#   plain-bridge.line     the same bridge without the transport ("127.0.0.1:P FP")
#   pids                  one process id per line, in start order
#   nodes/NAME/           each node's torrc, data directory and notice.log
set -euo pipefail

readonly TOR=${TOR:-tor}
readonly GENCERT=${TOR_GENCERT:-tor-gencert}
readonly OBFS4=${OBFS4PROXY:-$(command -v obfs4proxy || echo /usr/bin/obfs4proxy)}
readonly START_LIMIT_SECS=${TORNET_START_LIMIT:-90}
readonly AUTHORITIES=(auth0 auth1 auth2)
readonly RELAYS=(auth0 auth1 auth2 exit middle)

die() { echo "tornet: $*" >&2; exit 1; }
say() { echo "tornet: $*"; }

# Ports in use on loopback, one per line.
used_ports() { ss -Htln 2>/dev/null | awk '{n=split($4, a, ":"); print a[n]}'; }

# A block of 16 free ports, chosen at random so that parallel networks and
# other programs are unlikely to collide with it. The block lies below the
# kernel's ephemeral range (32768 and up by default), where the outgoing
# connections and port-0 listeners of tests running beside the network take
# their ports: a port found free here could otherwise be taken before tor
# binds it.
pick_port_base() {
    local used tries base p ok
    used=$(used_ports)
    for tries in $(seq 1 50); do
        base=$(( (RANDOM % 750) * 16 + 20000 ))
        ok=1
        for p in $(seq "$base" $((base + 15))); do
            if grep -qx "$p" <<<"$used"; then ok=0; break; fi
        done
        if [ "$ok" = 1 ]; then echo "$base"; return; fi
    done
    die "no free block of ports found"
}

common_options() {
    cat <<EOF
TestingTorNetwork 1
PathsNeededToBuildCircuits 0.67
ShutdownWaitLength 0
ClientUseIPv6 0
NumCPUs 1
Sandbox 0
SafeLogging 0
GeoIPFile $DIR/empty
GeoIPv6File $DIR/empty
EOF
    cat "$DIR/authorities"
}

relay_options() {
    local name=$1 orport=$2
    cat <<EOF
Nickname $name
DataDirectory $DIR/nodes/$name/data
Log notice file $DIR/nodes/$name/notice.log
RunAsDaemon 0
SocksPort 0
ORPort 127.0.0.1:$orport IPv4Only
Address 127.0.0.1
ContactInfo tornet@localhost
FetchDirInfoEarly 1
FetchDirInfoExtraEarly 1
EOF
}

# One authority's keys and its "DirAuthority" line (in authority.line).
authority_keys() {
    local name=$1 or=$2 dir=$3
    mkdir -p "$DIR/nodes/$name/data/keys"
    chmod 700 "$DIR/nodes/$name/data"
    (cd "$DIR/nodes/$name/data/keys" &&
        echo "" | "$GENCERT" --create-identity-key -m 12 -a "127.0.0.1:$dir" \
            -i authority_identity_key -s authority_signing_key -c authority_certificate \
            --passphrase-fd 0 >/dev/null 2>&1) || return 1
    local v3ident fp
    v3ident=$(awk '/^fingerprint /{print $2}' "$DIR/nodes/$name/data/keys/authority_certificate")
    "$TOR" --list-fingerprint --DataDirectory "$DIR/nodes/$name/data" --Nickname "$name" \
        --ORPort "127.0.0.1:$or" --defaults-torrc "$DIR/empty" -f "$DIR/empty" \
        --GeoIPFile "$DIR/empty" --GeoIPv6File "$DIR/empty" >/dev/null 2>&1 || return 1
    fp=$(awk '{print $2}' "$DIR/nodes/$name/data/fingerprint")
    echo "DirAuthority $name orport=$or v3ident=$v3ident 127.0.0.1:$dir $fp" >"$DIR/nodes/$name/authority.line"
}

relay_keys() {
    local name=$1 or=$2
    mkdir -p "$DIR/nodes/$name/data"
    chmod 700 "$DIR/nodes/$name/data"
    "$TOR" --list-fingerprint --DataDirectory "$DIR/nodes/$name/data" --Nickname "$name" \
        --ORPort "127.0.0.1:$or" --defaults-torrc "$DIR/empty" -f "$DIR/empty" \
        --GeoIPFile "$DIR/empty" --GeoIPv6File "$DIR/empty" >/dev/null 2>&1
}

write_configs() {
    local base=$1 i name or dir
    mkdir -p "$DIR/nodes"
    : >"$DIR/empty"
    : >"$DIR/authorities"
    # Authority keys first (the three at once): every node needs every
    # authority's line.
    # The other relays' keys at the same time: they start quicker with
    # them, early enough for the authorities' first vote.
    local pids=()
    for i in 0 1 2; do
        authority_keys "auth$i" $((base + 2 * i)) $((base + 2 * i + 1)) &
        pids+=($!)
    done
    relay_keys exit $((base + 6)) &
    pids+=($!)
    relay_keys middle $((base + 7)) &
    pids+=($!)
    relay_keys bridge $((base + 8)) &
    pids+=($!)
    local pid
    for pid in "${pids[@]}"; do wait "$pid" || die "could not make the keys of every node"; done
    for i in 0 1 2; do cat "$DIR/nodes/auth$i/authority.line" >>"$DIR/authorities"; done

    for i in 0 1 2; do
        name=auth$i or=$((base + 2 * i)) dir=$((base + 2 * i + 1))
        {
            common_options
            relay_options "$name" "$or"
            cat <<EOF
DirPort 127.0.0.1:$dir
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
AssumeReachable 1
TestingV3AuthInitialVotingInterval 10
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
V3AuthNIntervalsValid 2
TestingV3AuthVotingStartOffset 0
TestingDirAuthVoteExit *
TestingDirAuthVoteGuard *
TestingDirAuthVoteHSDir *
TestingMinExitFlagThreshold 0
TestingAuthDirTimeToLearnReachability 0
ExitRelay 0
ExitPolicy reject *:*
EOF
        } >"$DIR/nodes/$name/torrc"
    done

    # The exit may only ever reach loopback: its outgoing sockets are bound
    # to 127.0.0.1 and its resolver is a name server that does not exist.
    mkdir -p "$DIR/nodes/exit/data" && chmod 700 "$DIR/nodes/exit/data"
    echo "nameserver 127.0.0.1" >"$DIR/resolv.conf"
    {
        common_options
        relay_options exit $((base + 6))
        cat <<EOF
ExitRelay 1
ExitPolicyRejectPrivate 0
ExitPolicyRejectLocalInterfaces 0
ExitPolicy accept 127.0.0.0/8:*
ExitPolicy accept *:*
OutboundBindAddressExit 127.0.0.1
OutboundBindAddress 127.0.0.1
ServerDNSResolvConfFile $DIR/resolv.conf
ServerDNSDetectHijacking 0
ServerDNSTestAddresses
ServerDNSAllowBrokenConfig 1
AssumeReachable 1
EOF
    } >"$DIR/nodes/exit/torrc"

    mkdir -p "$DIR/nodes/middle/data" && chmod 700 "$DIR/nodes/middle/data"
    {
        common_options
        relay_options middle $((base + 7))
        cat <<EOF
ExitRelay 0
ExitPolicy reject *:*
AssumeReachable 1
EOF
    } >"$DIR/nodes/middle/torrc"

    mkdir -p "$DIR/nodes/bridge/data" && chmod 700 "$DIR/nodes/bridge/data"
    {
        common_options
        relay_options bridge $((base + 8))
        cat <<EOF
BridgeRelay 1
PublishServerDescriptor 0
BridgeDistribution none
ExitRelay 0
ExitPolicy reject *:*
AssumeReachable 1
ExtORPort 127.0.0.1:$((base + 9))
ServerTransportPlugin obfs4 exec $OBFS4
ServerTransportListenAddr obfs4 127.0.0.1:$((base + 10))
EOF
    } >"$DIR/nodes/bridge/torrc"

    common_options >"$DIR/client.torrc"
    echo "$((base + 10))" >"$DIR/obfs4.port"
    echo "$((base + 8))" >"$DIR/bridge.orport"
}

start_node() {
    local name=$1
    "$TOR" -f "$DIR/nodes/$name/torrc" --defaults-torrc "$DIR/empty" \
        </dev/null >"$DIR/nodes/$name/stdout.log" 2>&1 &
    echo $! >>"$DIR/pids"
}

# Lines "r ..." of a node's cached microdescriptor consensus.
consensus_relays() {
    local f=$DIR/nodes/$1/data/cached-microdesc-consensus n=0
    [ -f "$f" ] && n=$(grep -c '^r ' "$f" || true)
    echo "${n:-0}"
}

# Running, and not a zombie waiting to be reaped.
alive() { [ -r "/proc/$1/stat" ] && ! awk '{exit ($3 == "Z") ? 0 : 1}' "/proc/$1/stat"; }

all_alive() {
    local pid
    while read -r pid; do alive "$pid" || return 1; done <"$DIR/pids"
}

wait_for() {
    local what=$1 deadline=$2
    shift 2
    until "$@"; do
        all_alive || die "a node exited while waiting for $what (see $DIR/nodes/*/notice.log)"
        [ "$SECONDS" -lt "$deadline" ] || die "timed out waiting for $what"
        sleep 0.2
    done
}

authorities_have_full_consensus() { [ "$(consensus_relays auth0)" -ge ${#RELAYS[@]} ]; }

wake_until_full() {
    every_node_has_full_consensus && return 0
    if [ "$SECONDS" -ge "${next_wake:-0}" ]; then
        local pid
        while read -r pid; do kill -HUP "$pid" 2>/dev/null || true; done <"$DIR/pids"
        next_wake=$((SECONDS + 1))
    fi
    return 1
}

every_node_has_full_consensus() {
    local n
    for n in "${RELAYS[@]}" bridge; do
        [ "$(consensus_relays "$n")" -ge ${#RELAYS[@]} ] || return 1
    done
}

bridge_ready() {
    [ -s "$DIR/nodes/bridge/data/pt_state/obfs4_bridgeline.txt" ] &&
        grep -q "Bootstrapped 100%" "$DIR/nodes/bridge/notice.log" 2>/dev/null
}

probe_bootstrapped() { grep -q "Bootstrapped 100%" "$DIR/probe/notice.log" 2>/dev/null; }

write_bridge_lines() {
    local fp cert port orport
    fp=$(awk '{print $2}' "$DIR/nodes/bridge/data/fingerprint")
    port=$(cat "$DIR/obfs4.port")
    orport=$(cat "$DIR/bridge.orport")
    cert=$(grep '^Bridge obfs4' "$DIR/nodes/bridge/data/pt_state/obfs4_bridgeline.txt" |
        sed -e 's/.* cert=/cert=/')
    echo "obfs4 127.0.0.1:$port $fp $cert" >"$DIR/obfs4-bridge.line"
    echo "127.0.0.1:$orport $fp" >"$DIR/plain-bridge.line"
}

# A throw-away client proves the network usable end to end (consensus,
# microdescriptors, circuits) before the tests start theirs.
run_probe() {
    mkdir -p "$DIR/probe/data" && chmod 700 "$DIR/probe/data"
    {
        cat "$DIR/client.torrc"
        cat <<EOF
ClientOnly 1
DataDirectory $DIR/probe/data
Log notice file $DIR/probe/notice.log
SocksPort 0
EOF
    } >"$DIR/probe/torrc"
    "$TOR" -f "$DIR/probe/torrc" --defaults-torrc "$DIR/empty" </dev/null >/dev/null 2>&1 &
    local probe=$!
    echo "$probe" >>"$DIR/pids"
    wait_for "a client to bootstrap" "$1" probe_bootstrapped
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
}

cmd_start() {
    command -v "$TOR" >/dev/null || die "tor not found"
    command -v "$GENCERT" >/dev/null || die "tor-gencert not found"
    [ -x "$OBFS4" ] || die "obfs4proxy not found"
    [ -f "$DIR/pids" ] && cmd_stop
    rm -rf "$DIR"
    mkdir -p "$DIR"
    chmod 700 "$DIR"
    local base
    base=$(pick_port_base)
    write_configs "$base"
    : >"$DIR/pids"
    local deadline=$((SECONDS + START_LIMIT_SECS))


    local n
    for n in "${AUTHORITIES[@]}" exit middle bridge; do start_node "$n"; done
    say "started on 127.0.0.1 ports $base-$((base + 10))"

    wait_for "a consensus listing every relay" "$deadline" authorities_have_full_consensus
    # Relays that asked before the first consensus are backing off: wake
    # them (again every second, until each holds it).
    wait_for "every node to hold the full consensus" "$deadline" wake_until_full
    wait_for "the bridge" "$deadline" bridge_ready
    write_bridge_lines
    run_probe "$deadline"
    say "ready after ${SECONDS}s ($DIR)"
}

cmd_stop() {
    [ -f "$DIR/pids" ] || return 0
    local pid pids=()
    while read -r pid; do pids+=("$pid"); done <"$DIR/pids"
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    local i
    for i in $(seq 1 50); do
        local alive=0
        for pid in "${pids[@]}"; do alive "$pid" && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -f "$DIR/pids"
    say "stopped"
}

[ $# -eq 2 ] || die "usage: tornet.sh start|stop DIR"
DIR=$(realpath -m "$2")
case $1 in
start) cmd_start ;;
stop) cmd_stop ;;
*) die "usage: tornet.sh start|stop DIR" ;;
esac
