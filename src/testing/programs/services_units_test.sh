#!/usr/bin/env bash
# Without root, scripts/services uses the systemd units that root installed when they all run, and
# starts a private set only when they do not. A stand-in `id` makes the run one without root and a
# stand-in `systemctl` answers for the units, so the machine's own are never asked or touched.
set -euo pipefail
services="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/id" <<'ID'
#!/bin/sh
if [ "$1" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi
ID
cat >"$work/bin/systemctl" <<CTL
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
[ "\$1" = is-active ] && exit "\$(cat "$work/units-state")"
exit 1
CTL
chmod +x "$work/bin/id" "$work/bin/systemctl"

run() {
    env -u ZENTROX_MACHINE_DIR -u ZENTROX_USER_DIR -u XDG_DATA_HOME HOME="$work/home" PATH="$work/bin:$PATH" \
        ZENTROX_INSTALL_DIR="$work/not-built" bash "$services" "$@"
}
fail() {
    echo "$*"
    exit 1
}

# The units run: the machine's state is the run's, nothing is started or stopped, status names them.
echo 0 >"$work/units-state"
[[ "$(run machine-dir)" == /var/lib/zentrox ]] || fail "machine-dir with the units running: $(run machine-dir)"
out=$(run start) || fail "start with the units running failed: $out"
grep -q 'systemd units' <<<"$out" || fail "start does not say it uses the units: $out"
[[ ! -e "$work/home/.local" ]] || fail "start made a private machine state beside the units"
run stop || fail "stop with the units running failed"
[[ "$(run status | grep -c 'running (systemd unit')" -eq 3 ]] || fail "status: $(run status)"
! grep -qE '^(start|stop|restart|daemon-reload)' "$work/systemctl.log" || fail "units were changed without root"

# They do not: the run's own private set, which here has no programs to start.
echo 3 >"$work/units-state"
[[ "$(run machine-dir)" == "$work/home/.local/share/zentrox/machine" ]] || fail "machine-dir without units: $(run machine-dir)"
if out=$(run start 2>&1); then fail "start without units and without programs succeeded: $out"; fi
grep -q 'is not built' <<<"$out" || fail "start without units did not try its own set: $out"
echo "services without root use running units, and only then: ok"
