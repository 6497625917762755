#!/usr/bin/env bash
# haproxy_test.sh config CONFIG
#   haproxy -c accepts the HAProxy example CONFIG after Debian's
#   /etc/haproxy/haproxy.cfg (as the README installs it), or after a minimal
#   global section where that file is missing, without a warning.
# haproxy_test.sh pool|state|supervise FILESERVER FILECLIENT POOL_SCRIPT
#   pool: three fileservers behind HAProxy (contrib/haproxy/fileserver-pool):
#     six clients fetch six different files at once and every copy is
#     byte-exact, while a seventh client that has stopped reading holds one
#     server the whole time without holding up the others.
#   state: the pool's state directory is private: directories others own or
#     can change are refused, planted symbolic links are not written through,
#     pid files are trusted only from there; usage and errors name what they
#     are about.
#   supervise: in run mode a server that is killed is reported and restarted.
# Skips (77) where HAProxy is not installed, except under CI, where
# scripts/test installs it.
set -euo pipefail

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

fileserver=$1
fileclient=$2
pool=$3
work=$(mktemp -d /tmp/fileserver-haproxy-XXXXXX)
state=$work/state
stalled_pid=""
client_pids=()
started_states=()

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
  for dir in "$state" "${started_states[@]}"; do
    [ -d "$dir" ] && FILESERVER=$fileserver "$pool" stop -s "$dir" 2>/dev/null || true
  done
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

# Six clients through three servers while a seventh stalls.
pool_test() {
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
}

# A process that is not the pool's, for pid files to name: its pid and start
# time in the form the pool records.
victim_pid=""
start_victim() {
  sleep 300 &
  victim_pid=$!
  client_pids+=("$victim_pid")
  victim_record="$victim_pid $(awk '{ line = $0; sub(/.*\) /, "", line); split(line, f, " "); print f[20] }' "/proc/$victim_pid/stat")"
}

# Runs the pool ($@) with its output in $out and status in $status.
run_pool() {
  status=0
  out=$(FILESERVER=$fileserver "$pool" "$@" 2>&1) || status=$?
}

state_test() {
  local dir case expected i port

  # Usage and errors name the program and what they are about.
  run_pool --help
  [ "$status" -eq 0 ] && [[ $out == *"fileserver-pool start"* ]] || fail "--help: status $status: $out"
  run_pool
  [ "$status" -eq 2 ] && [[ $out == "fileserver-pool: no command"* ]] || fail "no command: status $status: $out"
  mkdir -p "$work/served"
  port=$(free_ports 2) || fail "no free loopback ports"
  status=0
  out=$(FILESERVER=$work/missing/fileserver "$pool" start -n 1 -l "127.0.0.1:$port" -b $((port + 1)) \
    -s "$work/unused" "$work/served" 2>&1) || status=$?
  [ "$status" -eq 1 ] && [ "$out" = "fileserver-pool: cannot find $work/missing/fileserver (set FILESERVER)" ] ||
    fail "missing server: status $status: $out"
  status=0
  out=$(HAPROXY=$work/missing/haproxy FILESERVER=$fileserver "$pool" start -n 1 -l "127.0.0.1:$port" \
    -b $((port + 1)) -s "$work/unused" "$work/served" 2>&1) || status=$?
  [ "$status" -eq 1 ] && [ "$out" = "fileserver-pool: cannot find $work/missing/haproxy (set HAPROXY)" ] ||
    fail "missing haproxy: status $status: $out"
  [ ! -e "$work/unused" ] || fail "a failed start made its state directory"

  # Directories that are not the caller's alone are refused, for start and
  # for stop, before anything in them is read or written: a pid file there
  # naming another process must not get it killed.
  start_victim
  mkdir -m 0700 "$work/private" "$work/group" "$work/other" "$work/foreign"
  mkdir -m 0777 "$work/shared"
  chmod 0770 "$work/group"
  chmod 0703 "$work/other"
  ln -s "$work/private" "$work/link"
  if [ "$(id -u)" -eq 0 ]; then
    echo "$victim_record" >"$work/foreign/server-1.pid"
    chown -R nobody "$work/foreign"
    foreign=$work/foreign
  else
    # Not root: a directory root owns stands for another user's.
    foreign=/usr
  fi
  for dir in "$work/group" "$work/other" "$work/shared"; do
    echo "$victim_record" >"$dir/server-1.pid"
  done
  local cases=(
    "$foreign|belongs to uid"
    "$work/group|is writable by others (mode 770)"
    "$work/other|is writable by others (mode 703)"
    "$work/link|is a symbolic link"
    "$work/shared/state|lies in $work/shared, which others can write to (mode 777)"
  )
  for case in "${cases[@]}"; do
    dir=${case%%|*}
    expected=${case#*|}
    started_states+=("$dir")
    run_pool start -n 1 -l "127.0.0.1:$port" -b $((port + 1)) -s "$dir" "$work/served"
    [ "$status" -eq 1 ] && [[ $out == "fileserver-pool: state directory $dir $expected"* ]] ||
      fail "start -s $dir: status $status: $out"
    run_pool stop -s "$dir"
    [ "$status" -eq 1 ] && [[ $out == "fileserver-pool: state directory $dir $expected"* ]] ||
      fail "stop -s $dir: status $status: $out"
  done
  [ -z "$(ls -A "$work/private")" ] || fail "a refused start wrote into the directory a link led to"
  [ ! -e "$work/shared/state" ] || fail "a refused start made a state directory in a shared one"
  kill -0 "$victim_pid" 2>/dev/null || fail "stop killed a process named in a refused directory"

  # In a private directory, symbolic links planted where the pool writes are
  # replaced, not written through, and a pid file that is a link is not
  # believed.
  echo precious >"$work/victim"
  echo "$victim_record" >"$work/victim-pid"
  for file in haproxy.log haproxy.cfg haproxy.pid server-1.log server-2.pid; do
    ln -s "$work/victim" "$work/private/$file"
  done
  ln -s "$work/victim-pid" "$work/private/server-3.pid"
  port=$(free_ports 3) || fail "no free loopback ports"
  started_states+=("$work/private")
  run_pool start -n 2 -l "127.0.0.1:$port" -b $((port + 1)) -s "$work/private" "$work/served"
  [ "$status" -eq 0 ] || fail "start with planted links: $out"
  [ "$(cat "$work/victim")" = precious ] || fail "the pool wrote through a planted link"
  for file in haproxy.log haproxy.cfg haproxy.pid server-1.log server-2.pid; do
    [ -f "$work/private/$file" ] && [ ! -L "$work/private/$file" ] || fail "$file is still not a regular file"
  done
  [ ! -e "$work/private/server-3.pid" ] || fail "a pid file that is a link was kept"
  run_pool stop -s "$work/private"
  [ "$status" -eq 0 ] || fail "stop: $out"
  kill -0 "$victim_pid" 2>/dev/null || fail "the pool killed a process a linked pid file named"

  # Without -s and XDG_RUNTIME_DIR, a fresh directory of mode 0700 that start
  # names and stop must be given; under XDG_RUNTIME_DIR, a fixed one there.
  port=$(free_ports 2) || fail "no free loopback ports"
  status=0
  out=$(env -u XDG_RUNTIME_DIR TMPDIR="$work" FILESERVER="$fileserver" "$pool" start -n 1 \
    -l "127.0.0.1:$port" -b $((port + 1)) "$work/served" 2>&1) || status=$?
  dir=$(sed -n 's/.*(state in \(.*\))$/\1/p' <<<"$out")
  [ -n "$dir" ] && started_states+=("$dir")
  [ "$status" -eq 0 ] && [[ $dir == "$work"/fileserver-pool.* ]] || fail "start without a state directory: $out"
  [ "$(stat -c '%a %u' "$dir")" = "700 $(id -u)" ] || fail "$dir is not private: $(stat -c '%a %u' "$dir")"
  status=0
  out=$(env -u XDG_RUNTIME_DIR "$pool" stop 2>&1) || status=$?
  [ "$status" -eq 1 ] && [[ $out == *"give stop the -s directory that start named" ]] ||
    fail "stop without a state directory: status $status: $out"
  run_pool stop -s "$dir"
  [ "$status" -eq 0 ] || fail "stop -s $dir: $out"
  mkdir -m 0700 "$work/xdg"
  started_states+=("$work/xdg/fileserver-pool")
  status=0
  out=$(XDG_RUNTIME_DIR=$work/xdg FILESERVER=$fileserver "$pool" start -n 1 -l "127.0.0.1:$port" \
    -b $((port + 1)) "$work/served" 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "start under XDG_RUNTIME_DIR: $out"
  [ "$(stat -c '%a' "$work/xdg/fileserver-pool")" = 700 ] || fail "the state directory under XDG_RUNTIME_DIR is not 0700"
  status=0
  out=$(XDG_RUNTIME_DIR=$work/xdg "$pool" stop 2>&1) || status=$?
  [ "$status" -eq 0 ] && [ -z "$(ls "$work/xdg/fileserver-pool"/*.pid 2>/dev/null)" ] ||
    fail "stop under XDG_RUNTIME_DIR: $out"
  echo "state directory: refusals, planted links, private defaults all hold"
}

# Reads the pid recorded in pid file $1 into $recorded (empty if none).
recorded_pid() {
  recorded=""
  [ -f "$1" ] && read -r recorded _ <"$1" || true
}

supervise_test() {
  local port run_pid first_pid i
  mkdir -p "$work/served"
  echo hello >"$work/served/hello.txt"
  port=$(free_ports 3) || fail "no free loopback ports"
  FILESERVER=$fileserver "$pool" run -n 2 -l "127.0.0.1:$port" -b $((port + 1)) -s "$state" \
    "$work/served" </dev/null 2>"$work/run.err" &
  run_pid=$!
  client_pids+=("$run_pid")
  for i in $(seq 200); do
    grep -q 'servers for' "$work/run.err" && break
    kill -0 "$run_pid" 2>/dev/null || fail "run ended: $(cat "$work/run.err")"
    sleep 0.05
  done
  grep -q 'servers for' "$work/run.err" || fail "the pool did not start: $(cat "$work/run.err")"

  recorded_pid "$state/server-1.pid"
  first_pid=$recorded
  [ -n "$first_pid" ] || fail "no pid for server 1"
  kill -KILL "$first_pid"
  # Noticed within a second, restarted at once (it has run for longer than
  # the restart delay): 15 s is ample.
  for i in $(seq 300); do
    recorded_pid "$state/server-1.pid"
    [ -n "$recorded" ] && [ "$recorded" != "$first_pid" ] && "$fileclient" -q -t 5 -p $((port + 1)) list \
      >"$work/list" 2>/dev/null && break
    sleep 0.05
  done
  [ "$recorded" != "$first_pid" ] || fail "server 1 was not restarted: $(cat "$work/run.err")"
  [ "$(cat "$work/list")" = hello.txt ] || fail "the restarted server does not serve: $(cat "$work/list")"
  expected="server 1 ($first_pid) on 127.0.0.1:$((port + 1)) was killed by signal 9; restarting it"
  grep -qF "$expected" "$work/run.err" || fail "the ending is not reported: $(cat "$work/run.err")"
  grep -qF "$expected" "$state/server-1.log" || fail "the ending is not in server 1's log"
  "$fileclient" -q -t 5 -p "$port" get hello.txt -o "$work/hello.txt" || fail "no file through haproxy"

  stop_child "$run_pid" || fail "run did not end on SIGTERM"
  client_pids=()
  wait "$run_pid" 2>/dev/null || true
  [ -z "$(ls "$state"/*.pid 2>/dev/null)" ] || fail "run left pid files"
  [ -e "/proc/$recorded" ] && fail "the restarted server outlived run"
  echo "run mode: a killed server was reported and restarted"
}

case $mode in
pool) pool_test ;;
state) state_test ;;
supervise) supervise_test ;;
*)
  echo "usage: haproxy_test.sh config CONFIG | pool|state|supervise FILESERVER FILECLIENT POOL" >&2
  exit 2
  ;;
esac
echo "1 passed, 0 failed"
