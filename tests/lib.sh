# Shell helpers shared by the script tests (sourced, not run). Each test keeps
# its scratch files in $work; a failure shows the last lines of the *.log files
# in $logs (default: $work) before the test ends.

# The script that tells whether a process itself listens on a port.
listening_port=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/listening-port

# bound COMMAND [ARG...]: in a subshell started in the background, replaces
# it with COMMAND, which the kernel then kills with SIGKILL as soon as the
# shell that started the subshell ends, however it ends: the scripts' traps
# stop their processes on a failure, INT or TERM, but nothing runs on a
# kill -9. A subshell whose parent has already gone ends at once.
bound() {
  local parent
  read -r _ _ _ parent _ <"/proc/$BASHPID/stat"
  exec setpriv --pdeathsig KILL -- /bin/sh -c '[ "$PPID" = "$0" ] && exec "$@"' "$parent" "$@"
}

fail() {
  local log
  echo "FAIL: $*" >&2
  for log in "${logs:-$work}"/*.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# N consecutive loopback ports with nothing bound to them now: a random start,
# checked against every IPv4 and IPv6 socket the system has.
free_ports() {
  local count=$1 first port used
  used=$(while read -r _ local _; do
    [[ $local == *:* ]] && echo $((16#${local##*:}))
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null) | sort -u)
  for _ in $(seq 50); do
    first=$((20000 + RANDOM % 40000))
    for port in $(seq "$first" $((first + count - 1))); do
      grep -qx "$port" <<<"$used" && continue 2
    done
    echo "$first"
    return 0
  done
  return 1
}

# Waits (at most 10 s) until process $1 listens on port $2, in whatever
# network namespace it runs; fails the test if it does not.
wait_listening() {
  "$listening_port" --wait 10 "$1" "$2" >/dev/null || fail "process $1 does not listen on port $2"
}

# Prints the body of HAProxy's Prometheus metrics at http://$1:$2/metrics (at
# most 5 s); false when they cannot be fetched.
fetch_metrics() {
  local fd reply
  exec {fd}<>"/dev/tcp/$1/$2" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: %s\r\n\r\n' "$1" >&"$fd"
  reply=$(timeout 5 cat <&"$fd") || { exec {fd}<&-; return 1; }
  exec {fd}<&-
  [[ $reply == "HTTP/1."?" 200 "* ]] || return 1
  sed '1,/^\r\{0,1\}$/d' <<<"$reply"
}
