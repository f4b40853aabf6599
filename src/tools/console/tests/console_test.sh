#!/usr/bin/env bash
# The console's settings round trip through registry text, in a throw-away machine.
set -euo pipefail
console="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZENTROX_USER_DIR="$root/user" ZENTROX_MACHINE_DIR="$root/machine" ZENTROX_RUNTIME_DIR="$root/run"

"$console" places | grep -q "user state      $root/user"

if "$console" settings import <<<'not registry text' 2>/dev/null; then
    echo "malformed text was accepted"; exit 1
fi

"$console" settings import <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Zentrox\Client\Settings]
"InactivityTime"=dword:0000002d
"Note"="café"
REG
out=$("$console" settings export user)
grep -q '"InactivityTime"=dword:0000002d' <<<"$out"
grep -q '^\[HKEY_CURRENT_USER\\Software\\Zentrox\\Client\\Settings\]' <<<"$out"
grep -q '"Note"="café"' <<<"$out"
# The proxy password goes in sealed; the clear copy an older set-up left is removed.
"$console" settings import <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\SOFTWARE\Zentrox\Client\ProxySettings]
"ProxyPassword"="clear-pw"
REG
if "$console" enterprise proxy-password </dev/null 2>/dev/null; then
    echo "an empty proxy password was accepted"; exit 1
fi
"$console" enterprise proxy-password <<<'n3w-proxy-pw' | grep -q 'sealed'
out=$("$console" settings export user)
grep -q '"ProxyPasswordSealed"=hex:' <<<"$out"
if grep -q 'ProxyPassword"=\|clear-pw\|n3w-proxy-pw' <<<"$out"; then
    echo "a proxy password is still readable in the settings"; exit 1
fi
# The sample of machine settings in docs/ imports as it stands and sets what it says.
sample="$(dirname "$0")/../../../../docs/settings-sample.reg"
"$console" settings import <"$sample"
out=$("$console" settings export machine)
grep -q '"ServerCAFile"="/etc/zentrox/server-ca.pem"' <<<"$out"
grep -q '"HTTPSProxyPort"=dword:00000c38' <<<"$out"
grep -q '"UpdaterURL"="https://updates.example.org/zentrox/"' <<<"$out"
echo "console settings round trip: ok"
