#!/usr/bin/env bash
# Starts the gateway's documented deployment on loopback for tests and
# benchmarks: PostgreSQL (a fresh cluster in a temporary folder, Unix socket
# only), two ostrella-gateway instances on it and nginx in front with
# gateway/deploy/nginx.conf. Prints OSTRELLA_GATEWAY; runs COMMAND with it
# and OSTRELLA_GATEWAY_DB (the store's URI) set, or waits for Ctrl-C; stops
# everything it started either way. OSTRELLA_GATEWAY_ARGS adds options to
# every instance.
#
#   scripts/gateway-cluster.sh [--port 8080] [--instances 2] [--build build/default] [-- COMMAND...]
#   e.g. scripts/gateway-cluster.sh -- build/default/bin/gateway_bench --benchmark_filter=AtAddress
set -euo pipefail

port=8080 instances=2 build=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --instances) instances=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--port N] [--instances N] [--build DIR] [-- COMMAND...]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
gateway=$(cd "$build" && pwd)/bin/ostrella-gateway
[ -x "$gateway" ] || { echo "$gateway is missing: build the ostrella-gateway target" >&2; exit 1; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
[ -x "$pgbin/postgres" ] || { echo "PostgreSQL is missing: scripts/setup.sh" >&2; exit 1; }

dir=$(mktemp -d /tmp/ostrella-cluster-XXXXXX)
chmod 0711 "$dir"
mkdir -p "$dir/data" "$dir/run" "$dir/nginx"
# PostgreSQL refuses to run as root: then it runs as nobody.
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$dir/data" "$dir/run"
  as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
pids=()
postgres_started=0
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ $postgres_started -eq 1 ]; then
    "${as_server[@]}" "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

"${as_server[@]}" "$pgbin/initdb" -D "$dir/data" -U ostrella --auth=trust -E UTF8 --locale=C >/dev/null
"${as_server[@]}" "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/run/postgres.log" -w \
  -o "-k $dir/run -c listen_addresses= -c max_connections=200" start >/dev/null
postgres_started=1
"$pgbin/createdb" -h "$dir/run" -U ostrella votes
db="postgresql:///votes?host=$dir/run&user=ostrella"

upstreams=""
for i in $(seq 1 "$instances"); do
  instance_port=$((port + i))
  "$gateway" --listen "127.0.0.1:$instance_port" --db "$db" --trusted-proxy 127.0.0.1 --keep-alive 60 \
    ${OSTRELLA_GATEWAY_ARGS:-} >"$dir/run/instance$i.log" 2>&1 &
  pids+=($!)
  upstreams+="server 127.0.0.1:$instance_port max_fails=1 fail_timeout=5s; "
  for _ in $(seq 100); do grep -q "^listening on" "$dir/run/instance$i.log" && break; sleep 0.1; done
  grep -q "^listening on" "$dir/run/instance$i.log" || { cat "$dir/run/instance$i.log" >&2; exit 1; }
done

sed -e "s|@PREFIX@|$dir/nginx|g" -e "s|@LISTEN@|127.0.0.1:$port|g" -e "s|@UPSTREAMS@|$upstreams|g" \
  "$root/gateway/deploy/nginx.conf" >"$dir/nginx/nginx.conf"
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

export OSTRELLA_GATEWAY="http://127.0.0.1:$port/gateway/optoutnotifier.asmx?WSDL" OSTRELLA_GATEWAY_DB="$db"
echo "OSTRELLA_GATEWAY=$OSTRELLA_GATEWAY (instances on ports $((port + 1))..$((port + instances)), store $db)"
if [ $# -gt 0 ]; then
  "$@"
else
  echo "Ctrl-C stops PostgreSQL, the instances and nginx"
  wait "${pids[@]}"
fi
