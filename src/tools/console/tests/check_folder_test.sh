#!/usr/bin/env bash
# The enterprise check works in a private folder of its own: a folder another account made first
# under the name a process id would give, with a link inside, is neither used nor removed.
set -euo pipefail
console="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZENTROX_USER_DIR="$root/user" ZENTROX_MACHINE_DIR="$root/machine" ZENTROX_RUNTIME_DIR="$root/run"
export TMPDIR="$root/tmp"
mkdir -m 1777 "$TMPDIR"

"$console" settings import <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Zentrox\Client\CentralCtrl]
"DeploymentCompanyUID"="company"
"Server"="127.0.0.1"
"Port"=dword:00000001
REG

# The folder planted for the process that runs next: its id is the subshell's own, kept by exec.
planted=$(
    bash -c '
        dir="$TMPDIR/zxpconsole-check-$$"
        mkdir -m 0777 "$dir"
        ln -s "'"$root"'/written-through-the-link" "$dir/zxploy_upd_db.xml"
        chown -R 65534 "$dir" 2>/dev/null || true
        echo "$dir" >&2
        exec "$0" enterprise check >/dev/null 2>&1
    ' "$console" 2>&1 >/dev/null | head -n 1
) || true
[ -n "$planted" ] && [ -d "$planted" ] || { echo "the planted folder is gone: $planted"; exit 1; }
if [ -e "$root/written-through-the-link" ]; then
    echo "the check wrote through a link in a folder it did not make"; exit 1
fi
[ -L "$planted/zxploy_upd_db.xml" ] || { echo "the planted link was removed"; exit 1; }
left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 ! -path "$planted" | wc -l)
[ "$left" -eq 0 ] || { echo "the check left its folder behind"; exit 1; }
echo "console check folder: ok"
