#!/usr/bin/env bash
# The boot road's copy of the driver host: scripts/services boot-host (what zentrox-fde-host.service
# runs when the installed host changes) copies the host and the libraries built beside it out of the
# build tree, so that the copy still runs once the tree is gone, and makes the initramfs of every
# kernel again, only when the copy changed and only while the boot settings name a protected disk.
set -euo pipefail
services="$1"
bin="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*"
    exit 1
}
# A build tree of the test's own, removed at the end.
tree="$work/tree"
mkdir -p "$tree" "$work/tools"
cp "$bin/zxpfde" "$bin"/*.so "$tree/"
# Stands for initramfs-tools: says how it was asked.
cat >"$work/tools/update-initramfs" <<TOOL
#!/bin/sh
echo "\$*" >>"$work/made"
TOOL
chmod 0755 "$work/tools/update-initramfs"
touch "$work/made"
boot_host() {
    PATH="$work/tools:$PATH" ZENTROX_INSTALL_DIR="$tree" ZENTROX_BOOT_HOST_DIR="$work/lib" \
        ZENTROX_FDE_BOOT_CONF="$work/fde-boot.conf" bash "$services" boot-host >/dev/null ||
        fail "scripts/services boot-host failed"
}

boot_host
[[ ! -e "$work/lib" && ! -s "$work/made" ]] || fail "without boot settings the host was copied or an initramfs made"

echo "ZXP_FDE_DISK=/dev/disk/by-id/ata-protected" >"$work/fde-boot.conf"
boot_host
cmp -s "$tree/zxpfde" "$work/lib/zxpfde" || fail "the host was not copied"
[[ "$(cat "$work/made")" == "-u -k all" ]] || fail "the initramfs was not made for every kernel: $(cat "$work/made")"
boot_host
[[ $(wc -l <"$work/made") -eq 1 ]] || fail "an unchanged host made the initramfs again"
# An update replaces the host: the copy and the initramfs follow.
printf 'updated' >>"$tree/zxpfde"
boot_host
cmp -s "$tree/zxpfde" "$work/lib/zxpfde" || fail "the updated host was not copied"
[[ $(wc -l <"$work/made") -eq 2 ]] || fail "the updated host did not make the initramfs again"

rm -rf "$tree"
"$work/lib/zxpfde" --version >/dev/null 2>&1 || fail "the copied host does not run once the build tree is gone"
echo "boot host copied: ok"
