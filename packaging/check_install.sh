#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and checks the installed
# layout: every program in bin and every library in the private folder
# finds all of the suite's libraries inside the installed tree (through its
# RUNPATH), none from the build folder, and nothing is missing.
#
# Usage: check_install.sh BUILD_FOLDER
set -euo pipefail
build=$1
prefix=$(realpath "$(mktemp -d)")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=""
for d in "$prefix"/lib*/ostrella "$prefix"/lib/*/ostrella; do
  [ -d "$d" ] && libdir=${d#"$prefix"/}
done
[ -n "$libdir" ] || { echo "no private library folder under $prefix" >&2; exit 1; }
[ -f "$prefix/$libdir/libOEBridge.so" ] || { echo "libOEBridge.so is not in $libdir" >&2; exit 1; }
status=0
checked=0
for file in "$prefix"/bin/* "$prefix/$libdir"/*.so; do
  checked=$((checked + 1))
  # ldd resolves with the file's RUNPATH; the build folder's own libraries
  # must not be reachable from the installed tree.
  out=$(env -u LD_LIBRARY_PATH ldd "$file")
  if grep -q 'not found' <<<"$out"; then
    echo "$file: $(grep 'not found' <<<"$out")" >&2
    status=1
  fi
  while read -r lib; do
    lib=$(realpath -m "$lib")
    case "$lib" in
      "$prefix/$libdir"/*) ;;
      *) echo "$file: uses $lib from outside the installed tree" >&2; status=1 ;;
    esac
  done < <(awk '/libostrella_|libOEBridge/ { print $3 }' <<<"$out")
done
[ "$checked" -ge 9 ] || { echo "only $checked files installed" >&2; exit 1; }
# Everything stays inside the prefix (the log-in entry too).
[ -f "$prefix/etc/xdg/autostart/ostrella-control.desktop" ] || { echo "no log-in entry under $prefix/etc" >&2; exit 1; }
echo "$checked installed files resolve the suite's libraries inside $libdir"
exit $status
