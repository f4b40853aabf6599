#!/usr/bin/env bash
# The daemons as the units start them: under a private umask, with no machine state folder made for
# them. Another account then reaches every device socket, its call to the machine service is
# answered, and it reads the machine settings root wrote.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "$*"
    for log in "$work"/logs/*.log; do echo "--- $log"; tail -n 5 "$log"; done
    exit 1
}
# The account's own folders, and a way down to the machine's, as on a machine.
chmod 0755 "$work"
mkdir -p "$work/logs" "$work/nobody"
chown nobody "$work/nobody"
# The run-time folder apart from the state folder, as /run/zentrox is from /var/lib/zentrox; neither is made.
export ZENTROX_MACHINE_DIR="$work/machine" ZENTROX_MACHINE_RUNTIME_DIR="$work/run/zentrox"
export ZENTROX_USER_DIR="$work/root/user" ZENTROX_RUNTIME_DIR="$work/root/session"

devices="$ZENTROX_MACHINE_RUNTIME_DIR/devices"
(
    umask 0077
    for program in zxpcryptcored zxpfsd zxpsrv; do
        setsid "$bin/$program" </dev/null >"$work/logs/$program.log" 2>&1 &
        echo $! >"$work/logs/$program.pid"
    done
)
for program in zxpcryptcored zxpfsd zxpsrv; do pids+=("$(<"$work/logs/$program.pid")"); done
for socket in ZXPCryptCore ZXKPFSD_Device zxpsrv; do
    for _ in {1..600}; do
        [[ -S "$devices/$socket" ]] && break
        sleep 0.05
    done
    [[ -S "$devices/$socket" ]] || fail "no socket $socket"
done
"$bin/zxpconsole" settings import <<'REG' >/dev/null || fail "root could not write a machine setting"
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Zentrox\Client\Settings]
"OtherAccountsRead"=dword:00000007
REG

as_nobody() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$work/nobody" ZENTROX_USER_DIR="$work/nobody/user" ZENTROX_RUNTIME_DIR="$work/nobody/session" "$@"
}
for socket in ZXPCryptCore ZXKPFSD_Device zxpsrv; do
    as_nobody /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
        "$devices/$socket" 2>"$work/connect.err" || fail "another account cannot reach $socket: $(cat "$work/connect.err")"
done
out=$(as_nobody "$bin/zxpconsole" disks 2>&1) || fail "another account's disk listing failed: $out"
! grep -q 'not running' <<<"$out" || fail "the machine service did not answer another account: $out"
out=$(as_nobody "$bin/zxpconsole" settings export machine 2>&1) || fail "another account cannot read the machine settings: $out"
grep -q '"OtherAccountsRead"=dword:00000007' <<<"$out" || fail "another account does not see root's machine setting: $out"
echo "daemons under a private umask, reached by another account: ok"
