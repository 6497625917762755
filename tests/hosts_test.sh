#!/usr/bin/env bash
# hosts_test.sh FILESERVER FILECLIENT CONTRIB_DIR
#   Three server hosts and one for HAProxy and the clients, each a network
#   namespace of its own, joined by a bridge in HAProxy's namespace. Each host
#   serves its own copy of the files with WORKERS=2; HAProxy runs
#   CONTRIB_DIR/haproxy-hosts.cfg with its addresses replaced. The cases, in
#   order:
#   - 12 clients at once, each for another file: all byte-exact, the work
#     spread over all three hosts (counted in their logs);
#   - a host killed mid-run: its transfers fail at the client (non-zero
#     status, no file left), the others are byte-exact, and new requests are
#     served by the other hosts at once;
#   - HAProxy's Prometheus metrics, after the 12: the bytes, the sessions,
#     the queue and each host's state;
#   - the killed host restarted is used again once its checks pass;
#   - a host dead just before the clients come while the others are busy:
#     every client is served (queued or sent elsewhere);
#   - a rolling upgrade with CONTRIB_DIR/fileserver-drain: one host at a time
#     is drained through the runtime API (its transfers finish, none is cut,
#     it takes no new one), its directory switched to the new version, the
#     server restarted and made ready; clients fetch all along, and every copy
#     is one version or the other, whole.
# HOSTS_TEST_SCALE=N makes the crowd's 12 files N times larger (default 1), for a
# throughput figure worth the name.
# Needs root and network namespaces; skips (77) saying why where they cannot
# be made. Everything it makes (namespaces, links, processes, files) is
# removed however it ends.
set -euo pipefail
# fail, free_ports, wait_listening and $listening_port
. "$(dirname "$0")/lib.sh"

fileserver=$(realpath "$1")
fileclient=$(realpath "$2")
contrib=$(realpath "$3")

skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (run as root, as CI does)"
for tool in ip tc haproxy socat; do
  command -v "$tool" >/dev/null || {
    [ -z "${CI:-}" ] || { echo "FAIL: $tool is not installed" >&2; exit 1; }
    skip "$tool is not installed (scripts/ensure-packages iproute2 haproxy socat)"
  }
done

tag=fsh$$
lb=$tag-lb
work=$(mktemp -d /tmp/fileserver-hosts-XXXXXX)
made_namespaces=()

# Every process in the test's namespaces is the test's: killed there by pid,
# then the namespaces go, and with them every link in them.
cleanup() {
  local ns pid
  for ns in "${made_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for ns in "${made_namespaces[@]}"; do
    for _ in $(seq 50); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.05
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

now_ms() {
  echo $(($(date +%s%N) / 1000000))
}

# Namespaces left by an earlier run that was killed outright (kill -9 runs
# no trap), named after its pid, which no longer runs: their processes go,
# then the namespaces and every link in them.
for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^fsh[0-9]+-(lb|h[0-9])$/ { print $1 }'); do
  owner=${ns#fsh}
  kill -0 "${owner%%-*}" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
done

# The namespaces: HAProxy's holds a bridge, each host a veth whose other end
# is on that bridge. Addresses exist only in these namespaces.
net=10.77.0
ip netns add "$lb" 2>/dev/null || skip "cannot make network namespaces here (ip netns add failed)"
made_namespaces+=("$lb")
ip -n "$lb" link set lo up
ip -n "$lb" link add br0 type bridge
ip -n "$lb" addr add "$net.1/24" dev br0
ip -n "$lb" link set br0 up
for i in 1 2 3; do
  ns=$tag-h$i
  ip netns add "$ns" || fail "cannot make namespace $ns"
  made_namespaces+=("$ns")
  ip link add name "${tag}v$i" netns "$lb" type veth peer name eth0 netns "$ns" || fail "cannot make a veth pair"
  ip -n "$lb" link set "${tag}v$i" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$net.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
done

# Ports: nothing else lives in these namespaces, any will do.
server_port=$((20000 + RANDOM % 20000))
front_port=$((server_port + 1))

scale=${HOSTS_TEST_SCALE:-1}
[[ $scale =~ ^[1-9][0-9]?$ ]] || fail "HOSTS_TEST_SCALE=$scale is not a number from 1 to 99"

# The files, in two versions that differ in every byte: file-NN.bin for the
# crowd, long-N.bin for transfers that must still be running when a host goes.
make_version() {
  local dir=$1 seed=$2 i
  mkdir -p "$dir"
  for i in $(seq -f %02g 1 12); do
    head -c $(((256 + 10#$i * 16) * 1024)) /dev/urandom >"$dir/file-$i.bin"
  done
  for i in 1 2 3 4 5 6; do
    head -c $((1024 * 1024)) /dev/urandom >"$dir/long-$i.bin"
  done
  echo "$seed" >"$dir/version.txt"
}
make_version "$work/v1" 1
make_version "$work/v2" 2
# The crowd's files, scaled: crowd-NN.bin, of version 1 only.
for i in $(seq -f %02g 1 12); do
  head -c $(((256 + 10#$i * 16) * 1024 * scale)) /dev/urandom >"$work/v1/crowd-$i.bin"
done
for i in 1 2 3; do
  mkdir -p "$work/h$i"
  cp -a "$work/v1" "$work/h$i/v1"
  ln -s v1 "$work/h$i/current"
done

# Starts the server of host $1 in the directory its `current` link names
# (the server's working directory is where the link leads at start). Started
# by this script, it dies with it; started by fileserver-drain's command (a
# shell of its own, gone once the host is restarted) it must outlive its
# parent, and the namespaces' removal, at the end or in the next run, ends it.
test_pid=$$
start_host() {
  local i=$1 ns=$tag-h$1 run=bound
  [ "$$" = "$test_pid" ] || run=exec
  (cd "$work/h$i/current" && HOST=0.0.0.0 PORT=$server_port WORKERS=2 IDLE_TIMEOUT=30 \
    $run ip netns exec "$ns" "$fileserver") </dev/null >>"$work/h$i.log" 2>&1 &
  echo $! >"$work/h$i.pid"
  # Killed on purpose, often: the shell need not report it.
  disown $!
  "$listening_port" --wait 10 "$(cat "$work/h$i.pid")" "$server_port" >/dev/null ||
    fail "host $i did not start listening"
}

# Ends host $1 and waits until no process of it is left: SIGKILL to every
# one (a crash), or SIGTERM to the server alone, which ends its workers.
stop_host() {
  local ns=$tag-h$1 pid
  if [ "$2" = TERM ]; then
    kill -TERM "$(cat "$work/h$1.pid")" 2>/dev/null || true
  else
    for pid in $(ip netns pids "$ns"); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  for _ in $(seq 200); do
    [ -z "$(ip netns pids "$ns")" ] && return 0
    sleep 0.05
  done
  fail "host $1 still runs after SIG$2"
}

# Slows host $1's sending to about 1 MB/s (on), or lifts that (off), so that
# its transfers are still running when the test acts on the host.
throttle() {
  if [ "$2" = on ]; then
    ip netns exec "$tag-h$1" tc qdisc replace dev eth0 root tbf rate 8mbit burst 16kb latency 20ms
  else
    ip netns exec "$tag-h$1" tc qdisc del dev eth0 root 2>/dev/null || true
  fi
}

# The shipped configuration with the test's addresses and ports, after a
# global section with a runtime socket and a log; each server's maxconn is
# its WORKERS × CONNECTIONS here, 2 × 1. Its check interval stays: a host
# that has just died must still look alive to HAProxy when the clients come.
# The metrics frontend stays on 127.0.0.1:8405, in HAProxy's namespace.
awk -v bind="    bind $net.1:$front_port" -v net="$net" -v port="$server_port" '
  /^[[:space:]]*bind 127\.0\.0\.1:8405$/ { print; next }
  /^[[:space:]]*bind[[:space:]]/ { print bind; next }
  /^[[:space:]]*server[[:space:]]/ { n++; sub(/[0-9.]+:[0-9]+/, net ".1" n ":" port); sub(/maxconn 4096/, "maxconn 2") }
  { print }' "$contrib/haproxy-hosts.cfg" >"$work/body.cfg"
grep -q "server host3 $net.13:$server_port maxconn 2 check" "$work/body.cfg" || fail "unexpected server lines in haproxy-hosts.cfg"
{
  printf 'global\n    log stderr format raw local0 info\n    stats socket %s level admin\n\n' "$work/admin.sock"
  cat "$work/body.cfg"
} >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the generated configuration"

for i in 1 2 3; do
  start_host "$i"
done
bound ip netns exec "$lb" haproxy -db -f "$work/haproxy.cfg" </dev/null >"$work/haproxy.log" 2>&1 &
disown $!

api() {
  socat -t 5 - "UNIX-CONNECT:$work/admin.sock" <<<"$1"
}

# The state of server host$1 in HAProxy: UP, DOWN, DRAIN...
status_of() {
  api "show stat" | awk -F, -v sv="host$1" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "fileserver_hosts" && $2 == sv { print $col["status"] }'
}

# The number of HAProxy's connections to server host$1.
connections_of() {
  api "show stat" | awk -F, -v sv="host$1" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "fileserver_hosts" && $2 == sv { print $col["scur"] }'
}

# Waits until host $1 is $2 (UP or DOWN) in HAProxy, at most 60 s: its checks
# take about 10 s (two passes 5 s apart) to bring a host up, and a busy machine
# may start the host late.
wait_status() {
  for _ in $(seq 1200); do
    [ "$(status_of "$1" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.05
  done
  fail "host $1 is $(status_of "$1" 2>/dev/null) in HAProxy, not $2"
}

for _ in $(seq 100); do
  [ -S "$work/admin.sock" ] && break
  sleep 0.05
done
for i in 1 2 3; do
  wait_status "$i" UP
done

# How many files host $1 has been asked for so far.
served_count() {
  grep -c -- '-> serve_file(' "$work/h$1.log" || true
}

# How many requests for files whose names begin with $2 host $1 has logged.
asked_count() {
  grep -c -- "-> serve_file($2" "$work/h$1.log" || true
}

# Whether every client sent has reached a server: true once the hosts
# together have logged $2 requests for files whose names begin with $1, or
# once no client is left running (one that failed never arrives). The tests
# below wait on this, however long a busy machine takes to start the
# clients, rather than for a fixed time.
arrivals_over() {
  local i total=0 pid
  for i in 1 2 3; do total=$((total + $(asked_count "$i" "$1"))); done
  [ "$total" -ge "$2" ] && return 0
  for pid in "${clients[@]}"; do
    # A client that has ended stays a zombie until it is waited for.
    [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] || ! kill -0 "$pid" 2>/dev/null || return 1
  done
  return 0
}

# All the requests for files whose names begin with $1 the hosts have logged.
asked_total() {
  local i total=0
  for i in 1 2 3; do total=$((total + $(asked_count "$i" "$1"))); done
  echo "$total"
}

# Client $1 fetches file $2 through HAProxy into $work/out/$1, in the
# background; its pid goes into clients[$1], its errors into $work/out/$1.err.
declare -A clients
mkdir -p "$work/out"
fetch() {
  rm -f "$work/out/$1"
  ip netns exec "$lb" "$fileclient" -q -t 20 -H "$net.1" -p "$front_port" get "$2" -o "$work/out/$1" \
    </dev/null 2>"$work/out/$1.err" &
  clients[$1]=$!
}

# Waits for client $1 and sets $status to its exit status.
wait_client() {
  status=0
  wait "${clients[$1]}" || status=$?
  unset "clients[$1]"
}

# Fails unless client $1 succeeded with a copy of $2 that is byte-exact with
# the file of that name in one of the versions in $3 (default v1).
expect_copy() {
  local name=$1 file=$2 versions=${3:-v1} version got
  wait_client "$name"
  [ "$status" -eq 0 ] || fail "client $name ($file) failed, status $status: $(cat "$work/out/$name.err")"
  got=$(sha256sum <"$work/out/$name")
  for version in $versions; do
    [ "$got" = "$(sha256sum <"$work/$version/$file")" ] && return 0
  done
  fail "client $name got a copy of $file that matches none of: $versions"
}

# --- 12 clients at once, spread over the three hosts.
declare -A before
for i in 1 2 3; do before[$i]=$(served_count "$i"); done
started=$(now_ms)
for n in $(seq -f %02g 1 12); do
  fetch "crowd-$n" "crowd-$n.bin"
done
declare -A crowd_status
for n in $(seq -f %02g 1 12); do
  wait_client "crowd-$n"
  crowd_status[$n]=$status
done
elapsed=$(($(now_ms) - started))
bytes=0
for n in $(seq -f %02g 1 12); do
  [ "${crowd_status[$n]}" -eq 0 ] || fail "client crowd-$n failed: $(cat "$work/out/crowd-$n.err")"
  cmp -s "$work/out/crowd-$n" "$work/v1/crowd-$n.bin" || fail "crowd-$n.bin differs from the served file"
  bytes=$((bytes + $(stat -c %s "$work/out/crowd-$n")))
done
total=0
spread=""
for i in 1 2 3; do
  count=$(($(served_count "$i") - before[$i]))
  [ "$count" -gt 0 ] || fail "host $i served none of the 12 files"
  total=$((total + count))
  spread+=" host$i=$count"
done
[ "$total" -eq 12 ] || fail "the hosts' logs show $total requests for the 12 files"
# HAProxy's metrics for Prometheus, on loopback in its namespace: the bytes
# sent to the clients, the sessions, the queue and each host's state.
ip netns exec "$lb" bash -c "$(declare -f fetch_metrics); fetch_metrics 127.0.0.1 8405" >"$work/metrics.txt" ||
  fail "no metrics on 127.0.0.1:8405 in HAProxy's namespace"
sent=$(awk '/^haproxy_backend_bytes_out_total\{proxy="fileserver_hosts"\}/ { print $2 }' "$work/metrics.txt")
[ -n "$sent" ] && [ "${sent%%.*}" -ge "$bytes" ] || fail "metrics: $sent bytes sent by the backend, at least $bytes expected"
for i in 1 2 3; do
  grep -qx "haproxy_server_status{proxy=\"fileserver_hosts\",server=\"host$i\",state=\"UP\"} 1" "$work/metrics.txt" ||
    fail "metrics: host$i is not shown UP"
done
grep -q '^haproxy_backend_current_queue{proxy="fileserver_hosts"} ' "$work/metrics.txt" || fail "metrics: no queue"
grep -q '^haproxy_frontend_current_sessions{proxy="fileserver"} ' "$work/metrics.txt" || fail "metrics: no sessions"
echo "12 clients: all byte-exact, $bytes bytes in $elapsed ms ($((bytes * 1000 / (elapsed > 0 ? elapsed : 1) / 1024)) KiB/s); spread:$spread"

# --- A host killed mid-run. Host 1 is slow, so its transfers are still
# running when it is killed; the others are fast. First a fetch while all is
# well, to compare with the first one after the kill.
baseline=$(now_ms)
fetch baseline file-01.bin
expect_copy baseline file-01.bin
baseline=$(($(now_ms) - baseline))
throttle 1 on
asked=$(asked_total long-)
host1_asked=$(asked_count 1 long-)
# Every session so far is in HAProxy's log before the kill's are told apart
# from them: it logs one once both its ends are closed, which may come just
# after its client has ended.
sessions_logged() {
  awk '$3 == "fileserver" { n++ } END { print n + 0 }' "$work/haproxy.log"
}
sessions_started=$(api "show stat" | awk -F, '
  NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
  $1 == "fileserver" && $2 == "FRONTEND" { print $col["stot"] }')
for _ in $(seq 200); do
  [ "$(sessions_logged)" -ge "$sessions_started" ] && break
  sleep 0.05
done
[ "$(sessions_logged)" -eq "$sessions_started" ] ||
  fail "HAProxy logs $(sessions_logged) sessions of $sessions_started: $(cat "$work/haproxy.log")"
logged_before_kill=$(sessions_logged)
for n in 1 2 3 4 5 6; do
  fetch "kill-$n" "long-$n.bin"
done
# Host 1 is killed as soon as one of the clients reaches it (its transfers
# are slow, so that one is still running), waited for as long as clients are
# still arriving. What it had is read from its log once it is dead: every
# request it took, none that came after.
until [ "$(asked_count 1 long-)" -gt "$host1_asked" ] || arrivals_over long- $((asked + 6)); do
  sleep 0.05
done
stop_host 1 KILL
on_host=$(($(asked_count 1 long-) - host1_asked))
[ "$on_host" -ge 1 ] || fail "host 1 got none of the six clients"
killed=$(now_ms)
# The first request after the kill is served by another host at once.
fetch after-kill file-01.bin
expect_copy after-kill file-01.bin
failover=$(($(now_ms) - killed))
throttle 1 off
cut=0
for n in 1 2 3 4 5 6; do
  wait_client "kill-$n"
  if [ "$status" -eq 0 ]; then
    cmp -s "$work/out/kill-$n" "$work/v1/long-$n.bin" || fail "long-$n.bin differs from the served file"
  else
    cut=$((cut + 1))
    [ ! -e "$work/out/kill-$n" ] || fail "a transfer cut by the kill left a file: $(cat "$work/out/kill-$n.err")"
  fi
done
[ -z "$(find "$work/out" -name '.*')" ] || fail "a transfer cut by the kill left a temporary file"
# The transfer host 1 had begun was cut. So may be one HAProxy had connected
# to it that it had not yet logged (still in its listen queue, or its request
# not yet read): nothing of it had been sent, and HAProxy does not send a
# connection on elsewhere once it is made. One that host 1 refused after its
# death was sent elsewhere instead. HAProxy holds at most host 1's maxconn (2)
# connections to it: no more can have been cut.
[ "$cut" -ge 1 ] && [ "$cut" -le 2 ] || fail "$cut transfers failed; host 1 had logged $on_host, and holds 2 at most"
# Each of them is a session of host 1's that HAProxy logs with less than a
# whole reply (5 bytes of header and 1 MiB): how it ended depends on what the
# kill left unsent or unread.
sessions_cut_on_host1() {
  awk -v skip="$logged_before_kill" '$3 == "fileserver" && ++n > skip &&
    $4 == "fileserver_hosts/host1" && $6 < 1048581 { cut++ } END { print cut + 0 }' "$work/haproxy.log"
}
for _ in $(seq 200); do
  [ "$(sessions_cut_on_host1)" -ge "$cut" ] && break
  sleep 0.05
done
[ "$(sessions_cut_on_host1)" -eq "$cut" ] ||
  fail "$cut transfers failed, but HAProxy logs $(sessions_cut_on_host1) sessions of host 1 cut: $(cat "$work/haproxy.log")"
# The checks come once a minute: the dead host is found by the clients' own
# connections, the first one it refuses marking it down, and that client is
# served elsewhere. leastconn sends the next clients to it, the host with the
# fewest connections, so a few one after another are enough.
for n in $(seq -f %02g 1 10); do
  [ "$(status_of 1)" = DOWN ] && break
  fetch "probe-$n" "file-$n.bin"
  expect_copy "probe-$n" "file-$n.bin"
done
wait_status 1 DOWN
echo "host killed mid-run: its $cut transfers failed cleanly, the other $((6 - cut)) byte-exact; first request after the kill served elsewhere in $failover ms (one before it: $baseline ms)"

# --- The killed host restarted, and used again once its checks pass.
before[1]=$(served_count 1)
start_host 1
wait_status 1 UP
for n in $(seq -f %02g 1 6); do
  fetch "again-$n" "file-$n.bin"
done
for n in $(seq -f %02g 1 6); do
  expect_copy "again-$n" "file-$n.bin"
done
[ "$(served_count 1)" -gt "${before[1]}" ] || fail "the restarted host 1 served none of six clients"
echo "the restarted host is used again"

# --- A host dead just before the clients come, while the other two are busy
# with slow transfers: the clients that HAProxy sends to the dead host before
# its checks tell are sent elsewhere or queued, and all are served.
# Clients HAProxy has sent elsewhere after a failed connect, so far.
redispatches() {
  api "show stat" | awk -F, 'NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
                             $1 == "fileserver_hosts" && $2 == "BACKEND" { print $col["wredis"] }'
}
redispatched=$(redispatches)
throttle 1 on
throttle 2 on
stop_host 3 KILL
for n in 1 2 3 4; do
  fetch "dead-$n" "long-$n.bin"
done
for n in $(seq -f %02g 1 8); do
  fetch "dead-small-$n" "file-$n.bin"
done
for n in 1 2 3 4; do
  expect_copy "dead-$n" "long-$n.bin"
done
for n in $(seq -f %02g 1 8); do
  expect_copy "dead-small-$n" "file-$n.bin"
done
throttle 1 off
throttle 2 off
redispatched=$(($(redispatches) - redispatched))
# The dead host still looked alive and least loaded: some client was sent to
# it, and then elsewhere.
[ "$redispatched" -ge 1 ] || fail "no client was sent to the dead host and then elsewhere"
echo "a host dead before 12 clients came, the others busy: all served ($redispatched sent elsewhere after a failed connect)"
start_host 3
wait_status 3 UP

# --- A rolling upgrade to v2, host after host, through fileserver-drain, while
# clients fetch all along. The first host drained has two slow transfers
# running: they finish whole, and it takes no new client until it is ready.
# The upgrade command (this script in "upgrade" mode) switches the host's
# `current` link to v2 with a rename, then restarts the server.
upgrade_host() {
  local i=$1
  # Connections the host took after it was drained would show here.
  echo "$(served_count "$i")" >"$work/drained-$i"
  cp -a "$work/v2" "$work/h$i/v2"
  ln -s v2 "$work/h$i/current.new"
  mv -T "$work/h$i/current.new" "$work/h$i/current"
  stop_host "$i" TERM
  start_host "$i"
}

rollout_done=$work/rollout-done
# Clients one after another, four at a time, until the rollout is over.
crowd() {
  local k=$1 round=0 name n status got
  while [ ! -e "$rollout_done" ] && [ "$round" -lt 400 ]; do
    round=$((round + 1))
    name=roll-$k-$round
    n=$(printf '%02d' $(((k * 7 + round) % 12 + 1)))
    status=0
    ip netns exec "$lb" "$fileclient" -q -t 20 -H "$net.1" -p "$front_port" get "file-$n.bin" \
      -o "$work/out/$name" </dev/null 2>"$work/out/$name.err" || status=$?
    [ "$status" -eq 0 ] || { echo "client $name failed: $(cat "$work/out/$name.err")" >"$work/crowd-$k.failed"; return; }
    got=$(sha256sum <"$work/out/$name")
    if [ "$got" = "$(sha256sum <"$work/v1/file-$n.bin")" ]; then
      echo v1 >>"$work/crowd-$k.versions"
    elif [ "$got" = "$(sha256sum <"$work/v2/file-$n.bin")" ]; then
      echo v2 >>"$work/crowd-$k.versions"
    else
      echo "client $name got a copy of file-$n.bin that is neither version" >"$work/crowd-$k.failed"
      return
    fi
    rm -f "$work/out/$name"
  done
}

# Host 2 first, drained with two slow transfers running: every host is slow,
# so the six clients take two workers on each.
for i in 1 2 3; do throttle "$i" on; done
before[2]=$(served_count 2)
asked=$(asked_total long-)
for n in 1 2 3 4 5 6; do
  fetch "drain-$n" "long-$n.bin"
done
# Waited for as long as clients are still arriving.
until [ "$(connections_of 2)" = 2 ] || arrivals_over long- $((asked + 6)); do
  sleep 0.05
done
[ "$(connections_of 2)" = 2 ] || fail "host 2 did not get two clients before the drain"
# What host 2 has logged of its two; the rest was waiting for a worker.
at_drain=$(served_count 2)
waiting=$((2 - (at_drain - before[2])))
export -f upgrade_host served_count stop_host start_host fail bound
export work tag fileserver server_port listening_port test_pid
drain_started=$(now_ms)
"$contrib/fileserver-drain" -s "$work/admin.sock" -w 60 fileserver_hosts/host2 \
  bash -c 'upgrade_host 2' 2>"$work/drain-2.log" &
drain_pid=$!
for _ in $(seq 100); do
  [ "$(status_of 2)" = DRAIN ] && break
  sleep 0.05
done
[ "$(status_of 2)" = DRAIN ] || fail "host 2 is $(status_of 2), not DRAIN"
# The clients come while host 2 drains.
throttle 1 off
throttle 3 off
crowd_pids=()
for k in 1 2 3 4; do
  crowd "$k" &
  crowd_pids+=($!)
done
wait "$drain_pid" || fail "fileserver-drain host2: $(cat "$work/drain-2.log")"
drain_ms=$(($(now_ms) - drain_started))
throttle 2 off
for n in 1 2 3 4 5 6; do
  expect_copy "drain-$n" "long-$n.bin"
done
# Until its restart, host 2 served only what was connected when it was
# drained.
took=$(($(cat "$work/drained-2") - at_drain))
[ "$took" -le "$waiting" ] || fail "host 2 took $((took - waiting)) new requests while drained"
[ "$(readlink "$work/h2/current")" = v2 ] || fail "host 2 was not switched"
[ "$(status_of 2)" = UP ] || fail "host 2 is $(status_of 2) after fileserver-drain"
echo "host 2 drained with 2 transfers running: none cut, no new client taken, upgraded and ready in $drain_ms ms"

# Then the others, one at a time, the clients still fetching: host 1 the same
# way, host 3 in two steps (drain and wait; upgrade; make ready).
"$contrib/fileserver-drain" -s "$work/admin.sock" -w 60 fileserver_hosts/host1 \
  bash -c "upgrade_host 1" 2>"$work/drain-1.log" || fail "fileserver-drain host1: $(cat "$work/drain-1.log")"
"$contrib/fileserver-drain" -s "$work/admin.sock" -w 60 fileserver_hosts/host3 2>"$work/drain-3.log" ||
  fail "fileserver-drain host3: $(cat "$work/drain-3.log")"
[ "$(status_of 3)" = DRAIN ] || fail "host 3 is $(status_of 3) after fileserver-drain without a command"
[ "$(connections_of 3)" = 0 ] || fail "host 3 still has connections after fileserver-drain"
upgrade_host 3
# (A check made while the server was down shows as DRAIN 1/2.)
[[ $(status_of 3) == DRAIN* ]] || fail "host 3 is $(status_of 3) after its restart, not drained still"
"$contrib/fileserver-drain" -r -s "$work/admin.sock" -w 60 fileserver_hosts/host3 2>>"$work/drain-3.log" ||
  fail "fileserver-drain -r host3: $(cat "$work/drain-3.log")"
[ "$(status_of 3)" = UP ] || fail "host 3 is $(status_of 3) after fileserver-drain -r"
# A few more rounds on the new version everywhere, then the crowd stops.
sleep 0.5
touch "$rollout_done"
for pid in "${crowd_pids[@]}"; do
  wait "$pid" || true
done
if ls "$work"/crowd-*.failed >/dev/null 2>&1; then
  fail "$(cat "$work"/crowd-*.failed)"
fi
v1_count=$(cat "$work"/crowd-*.versions 2>/dev/null | grep -c v1 || true)
v2_count=$(cat "$work"/crowd-*.versions 2>/dev/null | grep -c v2 || true)
[ "$v1_count" -gt 0 ] && [ "$v2_count" -gt 0 ] || fail "the rollout saw $v1_count old and $v2_count new copies"
for i in 1 2 3; do
  [ "$(readlink "$work/h$i/current")" = v2 ] || fail "host $i was not upgraded"
done
ip netns exec "$lb" "$fileclient" -q -t 20 -H "$net.1" -p "$front_port" get version.txt -o - </dev/null |
  grep -qx 2 || fail "after the rollout a client does not get version 2"
echo "rolling upgrade: $v1_count old and $v2_count new copies fetched during it, each one version whole"
echo "1 passed, 0 failed"
