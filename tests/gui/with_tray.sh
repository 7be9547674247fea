#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a real tray host
# (trayer), so the windows' tray icons find a notification area. The XEmbed
# tray is used: no session bus, so no StatusNotifierItem host is found.
#
# Usage: with_tray.sh COMMAND [ARG...]
set -euo pipefail
export QT_QPA_PLATFORM=xcb
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ostrella-no-bus
exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true &
  tray=$!
  trap "kill $tray 2>/dev/null; wait $tray 2>/dev/null || true" EXIT
  status=0
  "$@" || status=$?
  exit $status
' with_tray "$@"
