#!/usr/bin/env bash
# Takes the screenshots of the spam alert, the proxy settings window and
# express-sim's view under Xvfb into docs/images/. The programs come from a build's program
# folder (default: build/default/bin); the settings are a throw-away hive.
#
# Usage: scripts/screenshots.sh [PROGRAM_FOLDER]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
out="$root/docs/images"
mkdir -p "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir -m 700 "$work/run"
export OSTRELLA_HIVE="$work/hive.db"
export OSTRELLA_LOG_DIR="$work"
export OSTRELLA_RUNTIME_DIR="$work/run"
export XDG_RUNTIME_DIR="$work/run"
# No session bus: the password stays in the throw-away hive.
unset DBUS_SESSION_BUS_ADDRESS

reg() { "$bin/ostrella-reg" add 'HKCU\Software\Ostrella' /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
reg ProxyType CUSTOM
reg ProxyServer proxy.example.com
reg ProxyPort 8080
reg ProxyUser alice
reg ProxyPass example-password

xvfb() { xvfb-run -a -s "-screen 0 1280x800x24" "$@"; }
xvfb "$bin/OstrellaProxyConfig" --screenshot "$out/proxy_config.png"
xvfb "$bin/OstrellaSpamAlert" --screenshot "$out/spam_alert.png" 3
xvfb "$bin/express_view_screenshot" "$out/express_sim.png"
echo "wrote $out/proxy_config.png $out/spam_alert.png $out/express_sim.png"
