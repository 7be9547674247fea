#!/bin/sh
# Runs a test command on a private session bus with GNOME Keyring serving
# an unlocked default collection, in a fresh home folder that is removed
# afterwards. The command sees OSTRELLA_TEST_KEYRING=1.
#
# Usage: with_keyring.sh COMMAND [ARG...]
set -eu

home=$(mktemp -d "${TMPDIR:-/tmp}/ostrella-keyring-XXXXXX")
chmod 700 "$home"
mkdir -m 700 "$home/run"
cleanup() { rm -rf "$home"; }
trap cleanup EXIT

export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_DATA_HOME="$home/data"
export XDG_CONFIG_HOME="$home/config"
export XDG_CACHE_HOME="$home/cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

status=0
# The keyring runs in the foreground so it can be stopped by its pid. An
# empty password would make it ask a prompter; with one it creates and
# unlocks the default collection silently.
dbus-run-session -- sh -c '
  printf testpass | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "with_keyring: the keyring did not start" >&2; kill "$keyring"; exit 1; fi
    sleep 0.1
  done
  status=0
  OSTRELLA_TEST_KEYRING=1 "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
' with_keyring "$@" || status=$?
exit "$status"
