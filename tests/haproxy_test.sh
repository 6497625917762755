#!/usr/bin/env bash
# haproxy_test.sh FILESERVER FILECLIENT POOL_SCRIPT
#
# Three fileservers behind HAProxy (contrib/haproxy/fileserver-pool): six
# clients fetch six different files at once and every copy is byte-exact,
# while a seventh client that has stopped reading holds one server the whole
# time without holding up the others. Skips (77) where HAProxy is not
# installed, except under CI, where scripts/test installs it.
set -euo pipefail

fileserver=$1
fileclient=$2
pool=$3

if ! command -v haproxy >/dev/null; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL: haproxy is not installed" >&2
    exit 1
  fi
  echo "SKIP: haproxy is not installed (scripts/ensure-packages haproxy)"
  exit 77
fi

work=$(mktemp -d /tmp/fileserver-haproxy-XXXXXX)
state=$work/state
stalled_pid=""
client_pids=()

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

cleanup() {
  local pid
  for pid in "${client_pids[@]}" $stalled_pid; do
    stop_child "$pid" || true
  done
  exec 7<&- 2>/dev/null || true
  FILESERVER=$fileserver "$pool" stop -s "$state" || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$state"/*.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# N consecutive loopback ports with nothing bound to them now: a random start,
# checked against every IPv4 and IPv6 socket the system has.
free_ports() {
  local count=$1 try first port used
  used=$(while read -r _ local _; do
    [[ $local == *:* ]] && echo $((16#${local##*:}))
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null) | sort -u)
  for try in $(seq 50); do
    first=$((20000 + RANDOM % 40000))
    for port in $(seq "$first" $((first + count - 1))); do
      grep -qx "$port" <<<"$used" && continue 2
    done
    echo "$first"
    return 0
  done
  return 1
}

# The served files: six of 4 to 14 MiB, and one of 64 MiB, more than the
# socket buffers between a stalled reader and its server can hold.
served=$work/served
mkdir -p "$served" "$work/out"
for i in 1 2 3 4 5 6; do
  head -c $(((2 + 2 * i) * 1024 * 1024)) /dev/urandom >"$served/file-$i.bin"
done
head -c $((64 * 1024 * 1024)) /dev/zero >"$served/big.bin"

first=$(free_ports 4) || fail "no free loopback ports"
frontend=$first
FILESERVER=$fileserver "$pool" start -n 3 -l "127.0.0.1:$frontend" -b $((first + 1)) -s "$state" "$served" ||
  fail "the pool did not start"
mapfile -t pids < <(cat "$state"/*.pid | awk '{ print $1 }')
[ ${#pids[@]} -eq 4 ] || fail "expected 3 servers and haproxy, found ${#pids[@]} pid files"

# The stalled client: its output goes into a FIFO that nobody reads, so once
# the FIFO, the socket buffers and HAProxy's buffers are full it reads
# nothing more, and its server waits in send().
mkfifo "$work/stall"
exec 7<>"$work/stall"
"$fileclient" -q -p "$frontend" get big.bin -o - >"$work/stall" 2>"$work/stalled.err" &
stalled_pid=$!
stalled_log=""
for i in $(seq 100); do
  stalled_log=$(grep -l 'serve_file(big.bin)' "$state"/server-*.log || true)
  [ -n "$stalled_log" ] && break
  sleep 0.05
done
[ -n "$stalled_log" ] || fail "no server took the request for big.bin"

# Six clients at once, each for another file. Three servers, one of them
# held: two transfers run at a time and the rest wait in HAProxy's queue.
started=$(date +%s%N)
for i in 1 2 3 4 5 6; do
  timeout 60 "$fileclient" -q -t 10 -p "$frontend" get "file-$i.bin" -o "$work/out/file-$i.bin" 2>"$work/client-$i.err" &
  client_pids+=($!)
done
for i in 1 2 3 4 5 6; do
  wait "${client_pids[$((i - 1))]}" || fail "client $i failed: $(cat "$work/client-$i.err")"
done
client_pids=()
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

for i in 1 2 3 4 5 6; do
  expected=$(sha256sum <"$served/file-$i.bin")
  actual=$(sha256sum <"$work/out/file-$i.bin")
  [ "$expected" = "$actual" ] || fail "file-$i.bin differs from the served file"
done

# The stalled client was still connected and its server still busy with it
# while the six were served: it fetched none of them, the other two did.
kill -0 "$stalled_pid" 2>/dev/null || fail "the stalled client ended early: $(cat "$work/stalled.err")"
grep -q 'info: done serving' "$stalled_log" && fail "the stalled client's server finished its connection"
grep -q 'serve_file(file-' "$stalled_log" && fail "a server busy with a stalled client was given another"
for log in "$state"/server-*.log; do
  [ "$log" = "$stalled_log" ] && continue
  grep -q 'serve_file(file-' "$log" || fail "$(basename "$log" .log) served none of the six files"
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
grep -q 'info: done serving' "$stalled_log" || fail "the stalled client's server stayed busy after it left"

FILESERVER=$fileserver "$pool" stop -s "$state" || fail "stop had to kill a process"
for pid in "${pids[@]}"; do
  if [ -e "/proc/$pid/stat" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat")" != Z ]; then
    fail "process $pid still runs after stop"
  fi
done
[ -z "$(ls "$state"/*.pid 2>/dev/null)" ] || fail "stop left pid files"

echo "six clients, three servers, one stalled client: all files byte-exact in ${elapsed_ms} ms"
echo "1 passed, 0 failed"
