#!/usr/bin/env bash
# The unit texts scripts/services installs, written into a folder of the test's own: systemd takes
# them as they are (systemd-analyze verify), they start on a fresh machine where none of the folders
# they write exists yet, the service may write the EFI partition wherever the machine's setting puts
# it, and programs built in a temporary folder stay visible to their units.
set -euo pipefail
services="$1"
bin="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZENTROX_MACHINE_DIR="$work/machine" ZENTROX_USER_DIR="$work/user" ZENTROX_RUNTIME_DIR="$work/session"
fail() {
    echo "$*"
    exit 1
}
mkdir -p "$work/esp"
"$bin/zxpconsole" settings import <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Zentrox\\Client]
"EspPath"="$work/esp"
REG

# A tree under the system's temporary folders, as a build there would be.
tmp_tree=$(mktemp -d /tmp/zxp-units.XXXXXX)
trap 'rm -rf "$work" "$tmp_tree"' EXIT
ln -s "$bin" "$tmp_tree/bin"

for case in "$bin" "$tmp_tree/bin"; do
    units="$work/units-$(basename "$(dirname "$case")")"
    ZENTROX_UNIT_DIR="$units" ZENTROX_INSTALL_DIR="$case" bash "$services" install-units ||
        fail "install-units failed for $case"
    for program in zxpcryptcored zxpfsd zxpsrv; do
        grep -qx "ExecStart=$case/$program" "$units/$program.service" || fail "$program.service does not start $case/$program"
        # None of the folders a unit writes exists on a fresh machine before it starts (systemd makes
        # the state and run-time folders for it): each is optional, or the start fails (226/NAMESPACE).
        while read -r entry; do
            [[ "$entry" == -* ]] || fail "$program.service: ReadWritePaths entry $entry is not optional"
        done < <(sed -n 's/^ReadWritePaths=//p' "$units/$program.service" | tr ' ' '\n')
    done
    grep -q "^ReadWritePaths=.* -$work/esp\$" "$units/zxpsrv.service" ||
        fail "zxpsrv.service may not write the EFI partition the machine's setting names: $(grep ReadWritePaths "$units/zxpsrv.service")"
    if [[ "$case" == /tmp/* ]]; then
        ! grep -q '^PrivateTmp=yes' "$units"/*.service || fail "a private temporary folder hides the programs built in $case"
    fi
    # The protected system disk's units name the built programs and this tree's script, and the path
    # unit watches the host those programs' updates replace.
    grep -qx "ExecStop=$case/zxpconsole disks stop" "$units/zentrox-fde-shutdown.service" ||
        fail "zentrox-fde-shutdown.service does not stop the conversions through $case/zxpconsole"
    grep -qx "PathChanged=$case/zxpfde" "$units/zentrox-fde-host.path" ||
        fail "zentrox-fde-host.path does not watch $case/zxpfde: $(grep PathChanged "$units/zentrox-fde-host.path")"
    grep -qx "Environment=ZENTROX_INSTALL_DIR=$case" "$units/zentrox-fde-host.service" ||
        fail "zentrox-fde-host.service copies another host than $case/zxpfde"
    grep -q "^ExecStart=/bin/bash $(dirname "$services")/services boot-host\$" "$units/zentrox-fde-host.service" ||
        fail "zentrox-fde-host.service does not run this tree's scripts/services"
    # Offline, against the programs the texts name; --man=no: the suite ships no manual pages.
    out=$(systemd-analyze verify --man=no "$units"/*.service "$units"/*.path 2>&1) || fail "systemd-analyze verify: $out"
    [[ -z "$out" ]] || fail "systemd-analyze verify warns: $out"
done
echo "unit texts verified: ok"
