#!/usr/bin/env bash
# Builds the suite and starts the control panel, which runs the POP3
# filtering proxy. Without OSTRELLA_GATEWAY, a local reference reporting
# service is started beside it so the suite works on one machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
bin="$PWD/build/default/bin"

if [ -z "${OSTRELLA_GATEWAY:-}" ] && [ -x "$bin/ostrella-gateway" ]; then
  "$bin/ostrella-gateway" --listen 127.0.0.1:8080 &
  gateway=$!
  trap 'kill $gateway 2>/dev/null' EXIT
  export OSTRELLA_GATEWAY="http://127.0.0.1:8080/gateway/optoutnotifier.asmx?WSDL"
  export OSTRELLA_WEBSITE="${OSTRELLA_WEBSITE:-http://127.0.0.1:8080}"
fi

# The engine server is started by the session bus on first use.
if [ -x "$bin/OstrellaExpressUtil" ]; then
  services="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
  mkdir -p "$services"
  for f in "$bin"/*.service; do [ -e "$f" ] && cp "$f" "$services/"; done
fi

exec "$bin/OstrellaControl" "$@"
