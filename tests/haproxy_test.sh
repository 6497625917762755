#!/usr/bin/env bash
# haproxy_test.sh config CONFIG
#   haproxy -c accepts the HAProxy example CONFIG after Debian's
#   /etc/haproxy/haproxy.cfg (as docs/haproxy.md installs it), or after a minimal
#   global section where that file is missing, without a warning.
# haproxy_test.sh pool FILESERVER FILECLIENT CONFIG
#   Three fileservers on loopback behind HAProxy with the example CONFIG (its
#   bind and server lines replaced), a table of cases: six clients fetch six
#   different files at once and every copy is byte-exact, while a seventh
#   client that has stopped reading holds one server the whole time without
#   holding up the others; and the same with another server killed just
#   before the six come, so that only one server is free and the dead one
#   looks like the least loaded. After the first, HAProxy's Prometheus
#   metrics (the bytes, the sessions, the queue, each server's state). Then
#   the per-address connection limit against a crowd from one address.
# Skips (77) where HAProxy is not installed, except under CI, where
# scripts/test installs it.
set -euo pipefail
# fail, free_ports, wait_listening and $listening_port
. "$(dirname "$0")/lib.sh"

mode=${1:-}
shift || true

if ! command -v haproxy >/dev/null; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL: haproxy is not installed" >&2
    exit 1
  fi
  echo "SKIP: haproxy is not installed (scripts/ensure-packages haproxy)"
  exit 77
fi

if [ "$mode" = config ]; then
  config=$1
  work=$(mktemp -d /tmp/fileserver-haproxy-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  base=/etc/haproxy/haproxy.cfg
  if [ ! -f "$base" ]; then
    base=$work/global.cfg
    printf 'global\n    log stderr format raw local0 info\n' >"$base"
  fi
  output=$(haproxy -c -f "$base" -f "$config" 2>&1) || { echo "FAIL: haproxy -c: $output" >&2; exit 1; }
  if grep -E '\[(WARNING|ALERT)\]' <<<"$output"; then
    echo "FAIL: haproxy -c warns about $config after $base" >&2
    exit 1
  fi
  echo "haproxy -c accepts $config after $base"
  exit 0
fi

fileserver=$(realpath "$1")
fileclient=$2
config=$3
work=$(mktemp -d /tmp/fileserver-haproxy-XXXXXX)
stalled_pid=""
client_pids=()
server_pids=()
haproxy_pid=""

# Ends the child process $1: SIGTERM, at most 5 s to end, then SIGKILL.
# True when SIGTERM was enough.
stop_child() {
  local i
  kill -TERM "$1" 2>/dev/null || true
  for i in $(seq 100); do
    if ! kill -0 "$1" 2>/dev/null || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; then
      wait "$1" 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 1
}

# Stops every process of the current case.
stop_all() {
  local pid
  for pid in "${client_pids[@]}" $stalled_pid $haproxy_pid "${server_pids[@]}"; do
    stop_child "$pid" || true
  done
  client_pids=()
  server_pids=()
  stalled_pid=""
  haproxy_pid=""
  exec 7<&-
}

cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# The served files: six of 4 to 14 MiB, and one of 64 MiB, more than the
# socket buffers between a stalled reader and its server can hold.
served=$work/served
mkdir -p "$served"
for i in 1 2 3 4 5 6; do
  head -c $(((2 + 2 * i) * 1024 * 1024)) /dev/urandom >"$served/file-$i.bin"
done
head -c $((64 * 1024 * 1024)) /dev/zero >"$served/big.bin"

# One case: three servers behind HAProxy, one held by a stalled client; with
# $1 = dead, another is killed just before six clients come for six files.
# Starts three servers and HAProxy with the example CONFIG for case $1, its
# bind, server and metrics lines replaced and its per-address limit made $2.
# Sets state, frontend, metrics and first.
start_pool() {
  local i
  state=$work/$1
  logs=$state
  mkdir -p "$state" "$state/out"
  first=$(free_ports 5) || fail "no free loopback ports"
  frontend=$first
  metrics=$((first + 4))
  for i in 1 2 3; do
    (cd "$served" && HOST=127.0.0.1 PORT=$((first + i)) exec "$fileserver") </dev/null >"$state/server-$i.log" 2>&1 &
    server_pids+=($!)
  done
  for i in 1 2 3; do
    wait_listening "${server_pids[i - 1]}" $((first + i))
  done
  {
    printf 'global\n    log stderr format raw local0 info\n\n'
    awk -v bind="    bind 127.0.0.1:$frontend" -v frontend="$frontend" -v metrics="    bind 127.0.0.1:$metrics" -v first="$first" -v limit="gt $2" '
      /^[[:space:]]*bind 127\.0\.0\.1:8405$/ { print metrics; next }
      /^[[:space:]]*bind \[::1\]:/ { print "    bind [::1]:" frontend; next }
      /^[[:space:]]*bind[[:space:]]/ { print bind; next }
      /sc0_conn_cur gt 64/ { sub(/gt 64/, limit) }
      /^[[:space:]]*server[[:space:]]/ { n++; if (n > 3) next; sub(/127\.0\.0\.1:[0-9]+/, "127.0.0.1:" first + n) }
      { print }' "$config"
  } >"$state/haproxy.cfg"
  grep -q "127.0.0.1:$((first + 3)) maxconn 1 check" "$state/haproxy.cfg" || fail "unexpected server lines in $config"
  grep -q "sc0_conn_cur gt $2 *}" "$state/haproxy.cfg" || fail "no per-address connection limit of 64 in $config"
  grep -q "bind 127.0.0.1:$metrics" "$state/haproxy.cfg" || fail "no metrics frontend on 127.0.0.1:8405 in $config"
  haproxy -db -f "$state/haproxy.cfg" </dev/null >"$state/haproxy.log" 2>&1 &
  haproxy_pid=$!
  wait_listening "$haproxy_pid" "$frontend"
}

pool_case() {
  local dead=$1 i log stalled_log killed_log pid started elapsed_ms bytes sent server
  # Seven clients at once from 127.0.0.1: within the limit, the recipe's 64.
  start_pool "$dead" 64

  # The stalled client: its output goes into a FIFO that nobody reads, so once
  # the FIFO, the socket buffers and HAProxy's buffers are full it reads
  # nothing more, and its server waits in send().
  mkfifo "$state/stall"
  exec 7<>"$state/stall"
  "$fileclient" -q -p "$frontend" get big.bin -o - >"$state/stall" 2>"$state/stalled.err" &
  stalled_pid=$!
  stalled_log=""
  for i in $(seq 100); do
    stalled_log=$(grep -l 'serve_file(big.bin)' "$state"/server-*.log || true)
    [ -n "$stalled_log" ] && break
    sleep 0.05
  done
  [ -n "$stalled_log" ] || fail "no server took the request for big.bin"

  # Another server killed: leastconn sees it with no connection, the least
  # loaded, and HAProxy has not checked it since.
  killed_log=""
  if [ "$dead" = dead ]; then
    for i in 1 2 3; do
      [ "$state/server-$i.log" = "$stalled_log" ] && continue
      kill -KILL "${server_pids[$((i - 1))]}"
      wait "${server_pids[$((i - 1))]}" 2>/dev/null || true
      killed_log=$state/server-$i.log
      break
    done
  fi

  # Six clients at once, each for another file: two servers free (one when
  # one is dead), the rest wait in HAProxy's queue.
  started=$(date +%s%N)
  for i in 1 2 3 4 5 6; do
    timeout 60 "$fileclient" -q -t 20 -p "$frontend" get "file-$i.bin" -o "$state/out/file-$i.bin" \
      2>"$state/client-$i.err" &
    client_pids+=($!)
  done
  for i in 1 2 3 4 5 6; do
    wait "${client_pids[$((i - 1))]}" || fail "$dead: client $i failed: $(cat "$state/client-$i.err")"
  done
  client_pids=()
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))

  for i in 1 2 3 4 5 6; do
    cmp -s "$served/file-$i.bin" "$state/out/file-$i.bin" || fail "$dead: file-$i.bin differs from the served file"
  done

  # The stalled client was still connected and its server still busy with it
  # while the six were served: it fetched none of them, the live ones did.
  kill -0 "$stalled_pid" 2>/dev/null || fail "$dead: the stalled client ended early: $(cat "$state/stalled.err")"
  grep -q 'info: done serving' "$stalled_log" && fail "$dead: the stalled client's server finished its connection"
  grep -q 'serve_file(file-' "$stalled_log" && fail "$dead: a server busy with a stalled client was given another"
  for log in "$state"/server-*.log; do
    [ "$log" = "$stalled_log" ] || [ "$log" = "$killed_log" ] && continue
    grep -q 'serve_file(file-' "$log" || fail "$dead: $(basename "$log" .log) served none of the six files"
  done

  # Releasing the stalled client frees its server.
  pid=$stalled_pid
  stalled_pid=""
  stop_child "$pid" || fail "the stalled client did not end on SIGTERM"
  exec 7<&-
  for i in $(seq 100); do
    grep -q 'info: done serving' "$stalled_log" && break
    sleep 0.05
  done
  grep -q 'info: done serving' "$stalled_log" || fail "$dead: the stalled client's server stayed busy after it left"

  if [ "$dead" = none ]; then
    # HAProxy's metrics: the bytes sent, the sessions, the queue, each
    # server's state.
    bytes=0
    for i in 1 2 3 4 5 6; do
      bytes=$((bytes + $(stat -c %s "$served/file-$i.bin")))
    done
    fetch_metrics 127.0.0.1 "$metrics" >"$state/metrics.txt" || fail "no metrics on 127.0.0.1:$metrics"
    sent=$(awk '/^haproxy_backend_bytes_out_total\{proxy="fileservers"\}/ { print $2 }' "$state/metrics.txt")
    [ -n "$sent" ] && [ "${sent%%.*}" -ge "$bytes" ] || fail "metrics: $sent bytes sent by the backend, at least $bytes expected"
    for server in s5001 s5002 s5003; do
      grep -qx "haproxy_server_status{proxy=\"fileservers\",server=\"$server\",state=\"UP\"} 1" "$state/metrics.txt" ||
        fail "metrics: $server is not shown UP"
    done
    grep -q '^haproxy_backend_current_queue{proxy="fileservers"} ' "$state/metrics.txt" || fail "metrics: no queue"
    grep -q '^haproxy_frontend_current_sessions{proxy="fileserver"} ' "$state/metrics.txt" || fail "metrics: no sessions"

    echo "metrics: the bytes sent, the sessions, the queue and each server's state"
  fi
  stop_all
  echo "$dead: six clients, three servers, one stalled client: all files byte-exact in ${elapsed_ms} ms"
}

# The per-address limit, made 2 so that three servers show it: a crowd from
# 127.0.0.2 holds two connections; its other three are refused at once, and
# a client from 127.0.0.1 is served by the third server meanwhile.
crowd_case() {
  local pid crowd_pids=() refused=0
  start_pool crowd 2
  for i in 1 2 3 4 5; do
    # Each reads its connection until it ends: a refused one at once.
    socat -u "TCP:127.0.0.1:$frontend,bind=127.0.0.2" /dev/null 2>/dev/null &
    crowd_pids+=($!)
    client_pids+=($!)
  done
  sleep 1
  for pid in "${crowd_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ] ||
      refused=$((refused + 1))
  done
  timeout 20 "$fileclient" -q -t 5 -p "$frontend" list >"$state/list.out" 2>"$state/list.err" ||
    fail "a client from another address was not served beside the crowd: $(cat "$state/list.err")"
  # The recipe's IPv6 front: a client from ::1 is served the same list.
  timeout 20 "$fileclient" -q -t 5 -H ::1 -p "$frontend" list >"$state/list6.out" 2>"$state/list6.err" ||
    fail "a client over IPv6 was not served: $(cat "$state/list6.err")"
  cmp -s "$state/list.out" "$state/list6.out" || fail "the IPv6 front listed other files"
  [ "$refused" = 3 ] || fail "$refused of the crowd's five connections were refused, 3 expected"
  fetch_metrics 127.0.0.1 "$metrics" >"$state/metrics.txt" || fail "no metrics on 127.0.0.1:$metrics"
  grep -qx 'haproxy_frontend_denied_connections_total{proxy="fileserver"} 3' "$state/metrics.txt" ||
    fail "metrics: the crowd's refused connections are not counted"
  stop_all
  echo "a crowd of five from one address, limited to two: two held, three refused at once, another address served, over IPv4 and IPv6"
}

case $mode in
pool)
  pool_case none
  pool_case dead
  crowd_case
  ;;
*)
  echo "usage: haproxy_test.sh config CONFIG | pool FILESERVER FILECLIENT CONFIG" >&2
  exit 2
  ;;
esac
echo "1 passed, 0 failed"
