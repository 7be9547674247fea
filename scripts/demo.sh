#!/usr/bin/env bash
# The suite at work on one machine in about a minute: a private Dovecot with
# a handful of sample messages, the reference reporting service taught one
# spam domain, the control panel running headless with the engine server
# started by a private session bus, one mail account redirected to the POP3
# filtering proxy, the mailbox fetched through the proxy with curl, and the
# subjects printed, spam tagged "[Ostrella]". Everything it started is
# stopped at the end; nothing of the user's settings is read or written.
#
# Usage: scripts/demo.sh [PROGRAM_FOLDER]
#   PROGRAM_FOLDER: the suite's programs (default: build them into
#   build/default/bin); /usr/bin for the installed package, whose session
#   bus then finds the engine server's installed activation file.
# OSTRELLA_POP3_LISTEN picks the proxy's address (default: a free port).
# Exit status 0 when the spam came out tagged and the rest untouched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  bin=$(cd "$1" && pwd)
else
  (cd "$root" && cmake --preset default >/dev/null &&
    cmake --build build/default --target OstrellaControl OEBridge OstrellaExpressUtil ostrella-gateway ostrella-reg >/dev/null)
  bin="$root/build/default/bin"
fi
for p in /usr/sbin/dovecot /usr/bin/dbus-daemon /usr/bin/curl; do
  [ -x "$p" ] || { echo "demo: $p is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostrella-demo.XXXXXX)
chmod 711 "$work"
mkdir -m 700 "$work/run" "$work/log"
gateway="" dovecot="" bus="" control=""
stop() {
  # The control panel first ("kill" puts the account back and ends it), then
  # each server by its process id; the engine server ends with its bus.
  if [ -n "$control" ]; then
    "$bin/OstrellaControl" kill >/dev/null 2>&1 || kill "$control" 2>/dev/null || true
    wait "$control" 2>/dev/null || true
  fi
  for pid in $bus $gateway $dovecot; do kill "$pid" 2>/dev/null || true; done
  for pid in $bus $gateway $dovecot; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT

# Polls a condition for up to $1 tenths of a second.
waitFor() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# A port nothing on 127.0.0.1 answers on.
freePort() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
# Whether something listens on 127.0.0.1:$1 (the kernel's table, no tools).
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

# The settings, logs and runtime folder of this run only.
export OSTRELLA_HIVE="$work/registry.db"
export OSTRELLA_LOG_DIR="$work/log"
export OSTRELLA_RUNTIME_DIR="$work/run"
export XDG_RUNTIME_DIR="$work/run"
export OSTRELLA_OPEN=/bin/true  # no browser for the service's pages
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

echo "== Dovecot with five messages for alice"
# Dovecot refuses mail access as root: the mail belongs to an ordinary uid.
if [ "$(id -u)" -eq 0 ]; then mailuid=65534 mailgid=65534; else mailuid=$(id -u) mailgid=$(id -g); fi
maildir="$work/home/alice/Maildir"
mkdir -p "$maildir"/{new,cur,tmp} "$work/dovecot/run" "$work/dovecot/state"
chmod 755 "$work/home"
echo "alice:{PLAIN}secret" >"$work/dovecot/passwd"
deliver() {  # NUMBER FROM SUBJECT BODY
  printf 'From: %s\r\nTo: alice@example.org\r\nSubject: %s\r\nMessage-ID: <%s@demo.example>\r\n\r\n%s\r\n' \
    "$2" "$3" "$1" "$4" >"$maildir/tmp/$1"
  mv "$maildir/tmp/$1" "$maildir/new/100000000$1.demo"
}
deliver 1 'bob@example.org' 'Lunch on Friday?' 'At noon, the usual place?'
deliver 2 'offers@spam-shop.com' 'Cheap watches' 'Buy now at http://www.spam-shop.com/buy'
deliver 3 'carol@example.net' 'Minutes of the meeting' 'Attached are the minutes.'
deliver 4 'deals@spam-shop.com' 'Last chance: 90% off' 'Only today: http://spam-shop.com/deal'
deliver 5 'dave@example.org' 'Photos from the trip' 'See you soon.'
chown -R "$mailuid:$mailgid" "$work/home/alice"
pop3port=$(freePort)
cat >"$work/dovecot/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $work/dovecot/run
state_dir = $work/dovecot/state
log_path = $work/dovecot/dovecot.log
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
first_valid_uid = 1
ssl = no
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/dovecot/passwd
}
userdb {
  driver = static
  args = uid=$mailuid gid=$mailgid home=$work/home/%u
}
service pop3-login {
  inet_listener pop3 {
    port = $pop3port
  }
  inet_listener pop3s {
    port = 0
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
EOF
/usr/sbin/dovecot -F -c "$work/dovecot/dovecot.conf" >"$work/dovecot/out" 2>&1 &
dovecot=$!
waitFor 100 listening "$pop3port" || { echo "demo: Dovecot did not start" >&2; cat "$work/dovecot/out" "$work/dovecot/dovecot.log" >&2; exit 1; }
echo "   POP3 on 127.0.0.1:$pop3port"

echo "== The reference reporting service"
"$bin/ostrella-gateway" --listen 127.0.0.1:0 --db :memory: >"$work/gateway.out" 2>&1 &
gateway=$!
waitFor 100 grep -q '^listening on' "$work/gateway.out" || { cat "$work/gateway.out" >&2; exit 1; }
service="http://127.0.0.1:$(sed -n 's/^listening on 127.0.0.1://p' "$work/gateway.out")"
export OSTRELLA_GATEWAY="$service/gateway/optoutnotifier.asmx?WSDL"
export OSTRELLA_WEBSITE="$service"
echo "   $OSTRELLA_GATEWAY"
# Another member reports a spam message: its body's domain becomes a known
# spam source.
report=$(printf 'From: offers@spam-shop.com\nSubject: Cheap watches\n[MEMBERID:demo-member]\nBuy now at http://www.spam-shop.com/buy\n')
curl -sS --fail-with-body -H 'Content-Type: text/xml; charset=utf-8' \
  -H 'SOAPAction: "urn:ostrella:gateway/reportSpamByMemberID"' --data-binary @- \
  "$service/gateway/optoutnotifier.asmx" >"$work/report.out" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
 <soap:Body>
  <reportSpamByMemberID xmlns="urn:ostrella:gateway">
   <recipient>someone@example.org</recipient>
   <reportText>$report</reportText>
  </reportSpamByMemberID>
 </soap:Body>
</soap:Envelope>
EOF
echo "   taught: $(sed -n 's/.*<reportSpamByMemberIDResult>\([^<]*\)<.*/\1/p' "$work/report.out") (spam-shop.com)"

echo "== A private session bus that starts the engine server"
# The installed package's activation file lies in the standard folder the
# session configuration reads; a build folder holds its own beside the
# programs.
if [ -f "$bin/org.ostrella.OstrellaExpressUtil.service" ]; then
  services="$bin"
else
  services=/usr/share/dbus-1/services
fi
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus.socket</listen>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
/usr/bin/dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" >"$work/bus.log" 2>&1 &
bus=$!
waitFor 100 test -S "$work/bus.socket" || { cat "$work/bus.log" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus.socket"
echo "   $DBUS_SESSION_BUS_ADDRESS, services from $services"

echo "== The control panel, headless, with one POP3 account to redirect"
account='HKCU\Identities\{33333333-CCCC-4CCC-8CCC-333333333333}\Software\Microsoft\Internet Account Manager\Accounts\00000001'
"$bin/ostrella-reg" add "$account" /v "POP3 Server" /d localhost /f >/dev/null
"$bin/ostrella-reg" add "$account" /v "POP3 Port" /t REG_DWORD /d "$pop3port" /f >/dev/null
"$bin/ostrella-reg" add "$account" /v "POP3 User Name" /d alice /f >/dev/null
# No pop-up on new spam: nobody is at a screen.
"$bin/ostrella-reg" add 'HKCU\Software\Ostrella' /v AlertNewSpamFound /d False /f >/dev/null
export OSTRELLA_POP3_LISTEN="${OSTRELLA_POP3_LISTEN:-127.0.0.1:$(freePort)}"
proxyport=${OSTRELLA_POP3_LISTEN##*:}
"$bin/OstrellaControl" >"$work/control.out" 2>&1 &
control=$!
redirected() { "$bin/ostrella-reg" query "$account" /v "POP3 User Name" 2>/dev/null | grep -q 'alice/'; }
if ! waitFor 300 redirected || ! waitFor 100 listening "$proxyport"; then
  echo "demo: the control panel did not redirect the account" >&2
  cat "$work/control.out" "$work/log"/*.log >&2 2>/dev/null || true
  exit 1
fi
user=$("$bin/ostrella-reg" query "$account" /v "POP3 User Name" | awk '/POP3 User Name/ { print $NF }')
echo "   the account now logs in as \"$user\" at 127.0.0.1:$proxyport (the proxy listens)"

echo "== Fetching through the proxy with curl"
# The user part of the address carries "/" and ":": percent-encoded.
encoded=$(printf '%s' "$user" | sed 's|/|%2F|g; s|:|%3A|g')
fetch() {
  curl -sS --max-time 30 "pop3://$encoded:secret@127.0.0.1:$proxyport/$1" >"$work/fetched" 2>"$work/curl.err" && return
  echo "demo: curl through the proxy: $(cat "$work/curl.err")" >&2
  cat "$work/log"/*.log "$work/dovecot/dovecot.log" >&2 2>/dev/null || true
  exit 1
}
fetch ""
count=$(wc -l <"$work/fetched")
tagged=0
for n in $(seq "$count"); do
  fetch "$n"
  subject=$(tr -d '\r' <"$work/fetched" | sed -n 's/^Subject: //p' | head -1)
  printf '   %d  %s\n' "$n" "$subject"
  case "$subject" in *'[Ostrella]') tagged=$((tagged + 1)) ;; esac
done

# Where the engine server runs from: started by the bus from its activation
# file's path.
engine=""
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  [ "$target" = "$bin/OstrellaExpressUtil" ] && engine="$target (process ${exe//[^0-9]/})"
done
echo "== The engine server: ${engine:-not running}"

echo "== Stopping: OstrellaControl kill restores the account"
"$bin/OstrellaControl" kill >/dev/null
wait "$control" || true
control=""
echo "   the account logs in as \"$("$bin/ostrella-reg" query "$account" /v "POP3 User Name" | awk '/POP3 User Name/ { print $NF }')\" again"

if [ "$count" -ne 5 ] || [ "$tagged" -ne 2 ] || [ -z "$engine" ]; then
  echo "demo: expected 5 messages with 2 tagged and the engine server at $bin/OstrellaExpressUtil;" \
    "got $count, $tagged tagged, engine ${engine:-none}" >&2
  cat "$work/log"/*.log "$work/bus.log" >&2 2>/dev/null || true
  exit 1
fi
echo "demo: 2 of 5 messages tagged as spam"
