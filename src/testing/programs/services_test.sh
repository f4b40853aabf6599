#!/usr/bin/env bash
# scripts/services brings the machine side up in the background, records where the archive
# application is, and takes it down again; a start after a clean stop and one after the services
# were killed (stale sockets and pid files left behind) both work.
set -euo pipefail
services="$1"
export ZENTROX_INSTALL_DIR="$2"
work=$(mktemp -d)
export ZENTROX_MACHINE_DIR="$work/machine"
trap 'bash "$services" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
sockets=(ZXPCryptCore ZXKPFSD_Device zxpsrv)
programs=(zxpcryptcored zxpfsd zxpsrv)

up() {
    bash "$services" start
    local s p
    for s in "${sockets[@]}"; do
        [[ -S "$ZENTROX_MACHINE_DIR/devices/$s" ]] || { echo "no socket $s after start"; exit 1; }
    done
    for p in "${programs[@]}"; do
        kill -0 "$(<"$ZENTROX_MACHINE_DIR/run/services/$p.pid")" || { echo "$p does not run"; exit 1; }
    done
    [[ "$(bash "$services" status | grep -c ': running')" -eq 3 ]] || { echo "status does not say all run"; exit 1; }
}

down() {
    local pids=() p s
    for p in "${programs[@]}"; do pids+=("$(<"$ZENTROX_MACHINE_DIR/run/services/$p.pid")"); done
    bash "$services" stop
    for p in "${pids[@]}"; do
        if kill -0 "$p" 2>/dev/null; then echo "process $p still runs after stop"; exit 1; fi
    done
    for s in "${sockets[@]}"; do
        [[ ! -e "$ZENTROX_MACHINE_DIR/devices/$s" ]] || { echo "socket $s left after stop"; exit 1; }
    done
    [[ "$(bash "$services" status | grep -c ': stopped')" -eq 3 ]] || { echo "status does not say all stopped"; exit 1; }
}

up
# The file managers' archive entries find the archive application where the run's programs are.
recorded=$("$ZENTROX_INSTALL_DIR/zxpconsole" settings export machine | tr -d '\r' | grep '^"zxpackdir"=' || true)
[[ "$recorded" == "\"zxpackdir\"=\"$(cd "$ZENTROX_INSTALL_DIR" && pwd)\"" ]] || { echo "zxpackdir: '$recorded'"; exit 1; }
# A second start while they run starts nothing more.
second=$(bash "$services" start)
[[ "$(grep -c 'already runs' <<<"$second")" -eq 3 ]] || { echo "second start: $second"; exit 1; }
down
up
# Killed without their clean stop they leave sockets and pid files; the next start is not fooled.
killed=()
for p in "${programs[@]}"; do killed+=("$(<"$ZENTROX_MACHINE_DIR/run/services/$p.pid")"); done
kill -KILL "${killed[@]}"
for p in "${killed[@]}"; do
    for _ in {1..600}; do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
done
[[ -S "$ZENTROX_MACHINE_DIR/devices/zxpsrv" ]] || { echo "the kill left no stale socket to test with"; exit 1; }
up
down
echo "services start, stop and start again: ok"
