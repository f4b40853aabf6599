#!/usr/bin/env bash
# The console prints this machine's report: indented by default, compact on request, both read
# by jq and agreeing with the system's own tools.
set -euo pipefail
console="$1"
command -v jq >/dev/null || { echo "jq is not installed: skipped"; exit 0; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZENTROX_USER_DIR="$root/user" ZENTROX_MACHINE_DIR="$root/machine" ZENTROX_RUNTIME_DIR="$root/run"

indented=$("$console" sysinfo)
grep -q '^   "SystemInformation" : {$' <<<"$indented"
compact=$("$console" sysinfo 0 0)
[ "$(wc -l <<<"$compact")" -eq 1 ]
[ "$(jq -r .SystemInformation.Flags <<<"$compact")" = 0 ]
[ "$(jq -r .SystemInformation.OsInformation.OsVersion.maj <<<"$compact")" = "$(uname -r | cut -d. -f1)" ]
if [ -r /etc/os-release ]; then
    pretty=$(. /etc/os-release && printf '%s' "${PRETTY_NAME:-}")
    [ -z "$pretty" ] || [ "$(jq -r .SystemInformation.OsInformation.OsVersion.osname <<<"$compact")" = "$pretty" ]
fi
# Base64 of a zlib stream turns back into the same kind of report.
packed=$("$console" sysinfo 0 4)
if command -v zlib-flate >/dev/null; then
    [ "$(base64 -d <<<"$packed" | zlib-flate -uncompress | jq -r .SystemInformation.FlagsEx)" = 12 ]
fi
# Without the machine service the disk section is empty for want of it, and the console says so.
"$console" sysinfo 4 2>&1 >/dev/null | grep -q "zxpsrv, which is not running"
if "$console" sysinfo nonsense 2>/dev/null; then
    echo "a malformed flags word was accepted"; exit 1
fi
echo "console sysinfo: ok"
