#!/usr/bin/env bash
# Takes the screenshots of the spam alert, the proxy settings window and
# the control panel's main window (each page, in each edition where it differs)
# and express-sim's view under Xvfb, and the Outlook add-in's dialogs
# offscreen, into docs/images/. The programs come from a build's program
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
# The Outlook add-in's dialogs (outlook_frm*.png), offscreen, each on a
# sample store and settings of its own.
QT_QPA_PLATFORM=offscreen "$bin/outlook_forms_screenshots" "$out"

# The control panel: sample lists and counters, and a local reporting
# service so the status line shows a real answer.
dword() { "$bin/ostrella-reg" add 'HKCU\Software\Ostrella' /v "$1" /t REG_DWORD /d "$2" /f >/dev/null; }
edition() { "$bin/ostrella-reg" add 'HKCU\Software\OstrellaVersion' /v Custom /t REG_SZ /d "$1" /f >/dev/null; }
reg ProxyType DEFAULT
reg WhiteList 'friend@example.org^example.net^news@lists.example.com'
reg BlackList 'offers@spam.example^winner@lottery.example^pills@pharma.example'
reg SeconaryEmailList 'alice.work@example.com^alice@home.example'
reg EmailAddress 'alice@example.com'
reg AlertNewSpamFound True
dword MessagesProcessed 1523
dword SpamFound 312
dword SpamReported 41
"$bin/ostrella-gateway" --listen 127.0.0.1:0 --db :memory: >"$work/gateway.out" 2>&1 &
gateway=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/gateway.out" && break; sleep 0.1; done
export OSTRELLA_GATEWAY="http://127.0.0.1:$(sed -n 's/^listening on 127.0.0.1://p' "$work/gateway.out")/gateway/optoutnotifier.asmx?WSDL"
edition ""
xvfb "$bin/control_screenshots" "$out/control"
edition BRWL
xvfb "$bin/control_screenshots" "$out/control_brwl"
edition TRN1
xvfb "$bin/control_screenshots" "$out/control_trn1" configure
kill "$gateway"; wait "$gateway" 2>/dev/null || true
echo "wrote $out/proxy_config.png $out/spam_alert.png $out/express_sim.png $out/outlook_frm*.png $out/control_*.png"
