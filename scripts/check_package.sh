#!/usr/bin/env bash
# CI's check of the Debian package: builds it, runs lintian (errors fail the
# check; each remaining warning is explained in docs/packaging.md), prints
# its file list, then installs it with apt into a throw-away Debian 12 root
# made with debootstrap and runs the demo there against the installed
# programs: the control panel headless, the proxy on 127.0.0.1:3110, the
# engine server started by a session bus from /usr/bin, one mailbox from
# Dovecot fetched through the proxy with its spam tagged. Last, the package
# is purged and the user's settings must still be there. Needs root (chroot,
# mounts) and a reachable Debian mirror: without one it fails, never skips.
#
# OSTRELLA_MIRROR: the mirror for the root (default http://deb.debian.org/debian).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
mirror="${OSTRELLA_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "check_package: needs root (debootstrap, chroot, mount)" >&2; exit 1; }

echo "== Building the package"
deb=$(scripts/package.sh | tail -1)
echo "$deb"

echo "== lintian"
lintian --fail-on error --display-info "$deb" || { echo "check_package: lintian reports errors" >&2; exit 1; }

echo "== Files"
dpkg-deb --contents "$deb" | awk '{ print $1, $6, $7, $8 }'
# Uninstalling must not run anything of the user's: no maintainer scripts.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(pre|post)(inst|rm)$' || true)
[ -z "$scripts" ] || { echo "check_package: unexpected maintainer scripts: $scripts" >&2; exit 1; }

root="$PWD/build/check-root"
mounted=()
cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  # Only after every mount is gone: nothing of the host is reachable below.
  # OSTRELLA_KEEP_ROOT=1 keeps a failed run's root to look into.
  [ "${OSTRELLA_KEEP_ROOT:-}" = 1 ] && [ "${passed:-}" != 1 ] && return
  if ! grep -q " $root/" /proc/mounts; then rm -rf "$root"; fi
}
trap cleanup EXIT
passed=1 cleanup
mkdir -p "$root"
# Downloaded packages are kept between runs (the root itself never is).
cache="$PWD/build/check-cache"
mkdir -p "$cache/debootstrap" "$cache/apt"

echo "== debootstrap bookworm (minbase) from $mirror"
if ! debootstrap --variant=minbase --cache-dir="$cache/debootstrap" bookworm "$root" "$mirror" >"$PWD/build/debootstrap.log" 2>&1; then
  tail -20 "$PWD/build/debootstrap.log" >&2
  echo "check_package: debootstrap failed (is $mirror reachable?)" >&2
  exit 1
fi
echo "   $(du -sh "$root" | cut -f1) in $((SECONDS - start)) s since the start"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
mount --bind "$cache/apt" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Packages installed into the root start no system services there.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
cp scripts/demo.sh "$root/tmp/demo.sh"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

echo "== apt install ./$(basename "$deb") (dependencies resolved by apt)"
in_root apt-get update -q >/dev/null
# Dovecot, curl and a bus daemon are for the demo, not the package's;
# netbase gives the root the /etc/hosts every installed system has.
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
  dovecot-pop3d curl dbus-daemon netbase >"$PWD/build/check-apt.log" 2>&1 ||
  { tail -30 "$PWD/build/check-apt.log" >&2; echo "check_package: apt could not install the package" >&2; exit 1; }
in_root dpkg-query -W ostrella
echo "   installed in $((SECONDS - start)) s since the start"

echo "== The demo against the installed programs, the proxy on 127.0.0.1:3110"
in_root OSTRELLA_POP3_LISTEN=127.0.0.1:3110 bash /tmp/demo.sh /usr/bin

echo "== Purging the package keeps the user's settings"
in_root ostrella-reg add 'HKCU\Software\Ostrella' /v WhiteList /d 'friend@example.org' /f >/dev/null
in_root apt-get purge -y -q ostrella >/dev/null
[ -f "$root/root/.config/ostrella/registry.db" ] || { echo "check_package: the hive went with the package" >&2; exit 1; }
[ ! -e "$root/usr/bin/OstrellaControl" ] || { echo "check_package: OstrellaControl is still installed" >&2; exit 1; }
echo "   ~/.config/ostrella/registry.db is still there"

passed=1
echo "check_package: passed in $((SECONDS - start)) s"
