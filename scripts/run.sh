#!/usr/bin/env bash
# Builds the suite and starts the control panel, which runs the POP3
# filtering proxy on 127.0.0.1:3110. Without OSTRELLA_GATEWAY, a local
# reference reporting service is started beside it so the suite works on one
# machine. Arguments go to OstrellaControl ("kill" ends a running one).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
bin="$PWD/build/default/bin"

gateway=""
if [ -z "${OSTRELLA_GATEWAY:-}" ] && [ $# -eq 0 ]; then
  "$bin/ostrella-gateway" --listen 127.0.0.1:8080 &
  gateway=$!
  export OSTRELLA_GATEWAY="http://127.0.0.1:8080/gateway/optoutnotifier.asmx?WSDL"
  export OSTRELLA_WEBSITE="${OSTRELLA_WEBSITE:-http://127.0.0.1:8080}"
fi

# The engine server is started by the session bus on first use; it sees the
# bus's environment, so hand it ours. Without a session bus the engine runs
# inside the control panel instead.
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  services="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
  mkdir -p "$services"
  cp "$bin"/*.service "$services/"
  vars=()
  for v in OSTRELLA_GATEWAY OSTRELLA_WEBSITE OSTRELLA_HIVE OSTRELLA_LOG_DIR OSTRELLA_RUNTIME_DIR; do
    [ -n "${!v:-}" ] && vars+=("$v")
  done
  [ ${#vars[@]} -eq 0 ] || dbus-update-activation-environment "${vars[@]}" 2>/dev/null || true
fi

status=0
"$bin/OstrellaControl" "$@" || status=$?
[ -n "$gateway" ] && kill "$gateway" 2>/dev/null
exit $status
