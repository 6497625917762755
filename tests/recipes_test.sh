#!/usr/bin/env bash
# recipes_test.sh DIRECTORY RECIPE UNIT [RECIPE UNIT]...
#   Every HAProxy recipe in DIRECTORY (*.cfg) is named with the unit, as
#   built, that its servers run, and agrees with it: each server line's
#   maxconn is that unit's WORKERS x CONNECTIONS (unset: 1), so that HAProxy
#   never hands a server more connections than it serves at once (they would
#   wait in its backlog while another has room) nor fewer (clients would
#   queue in HAProxy while the server has room); and each frontend's maxconn
#   is at least the sum of its servers', so that no place goes unused.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The value unit $1 gives variable $2 in its Environment= lines (the last one
# wins, as in systemd); empty when it sets none.
unit_setting() {
  awk -v name="$2" '
    /^Environment=/ {
      n = split(substr($0, length("Environment=") + 1), parts, " ")
      for (i = 1; i <= n; i++) {
        if (index(parts[i], name "=") == 1) value = substr(parts[i], length(name) + 2)
      }
    }
    END { print value }' "$1"
}

[ $# -ge 3 ] && [ $((($# - 1) % 2)) = 0 ] || { echo "usage: recipes_test.sh DIRECTORY RECIPE UNIT [RECIPE UNIT]..." >&2; exit 2; }
directory=$1
shift
declare -A unit_of
while [ $# -gt 0 ]; do
  unit_of[$1]=$2
  shift 2
done

checked=0
for recipe in "$directory"/*.cfg; do
  name=$(basename "$recipe")
  unit=${unit_of[$name]:-}
  [ -n "$unit" ] || fail "$name is not paired with the unit its servers run (tests/CMakeLists.txt)"
  [ -f "$unit" ] || fail "no unit $unit"
  workers=$(unit_setting "$unit" WORKERS)
  connections=$(unit_setting "$unit" CONNECTIONS)
  places=$((${workers:-1} * ${connections:-1}))
  # server and frontend maxconn, per section: "SECTION KIND VALUE" lines.
  report=$(awk '
    /^[a-z]/ { section = $1 " " $2; kind = $1 }
    /^[[:space:]]+server[[:space:]]/ {
      value = "none"
      for (i = 1; i < NF; i++) if ($i == "maxconn") value = $(i + 1)
      print section, "server", $2, value
      next
    }
    kind == "frontend" && $1 == "maxconn" { print section, "frontend", "-", $2 }' "$recipe")
  servers=0
  while read -r kind section_name what who value; do
    [ "$what" = server ] || continue
    servers=$((servers + 1))
    [ "$value" = "$places" ] ||
      fail "$name: server $who has maxconn $value where $(basename "$unit") serves ${workers:-1} x ${connections:-1} = $places"
  done <<<"$report"
  [ "$servers" -gt 0 ] || fail "$name has no server line"
  total=$((servers * places))
  while read -r kind section_name what who value; do
    [ "$what" = frontend ] || continue
    [ "$value" -ge "$total" ] ||
      fail "$name: frontend $section_name has maxconn $value, below its $servers servers' $total places"
  done <<<"$report"
  echo "$name: $servers servers, maxconn $places each = WORKERS x CONNECTIONS of $(basename "$unit")"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "no recipe in $directory"
