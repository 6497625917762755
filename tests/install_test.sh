#!/usr/bin/env bash
# install_test.sh layout BUILD_DIR PREFIX UNITDIR EXAMPLESDIR
#   Installs the build into a scratch DESTDIR and checks that the programs,
#   manual pages, units and HAProxy examples land where they belong (UNITDIR
#   and EXAMPLESDIR are the full paths the build was configured with), that
#   the units start the installed server, that the pages name the paths where
#   the files really are, and that the pages format cleanly.
# install_test.sh verify-unit UNIT SERVER
#   Runs systemd-analyze verify on a copy of UNIT whose ExecStart names the
#   built SERVER (verify requires the program to exist); a template unit is
#   verified as the instance for port 5001; a socket unit is verified beside
#   its service (SERVICE). Skips (77) where systemd-analyze is missing.
# install_test.sh template-port UNIT
#   Runs the template unit's check of its instance name (its ExecStartPre, as
#   systemd would run it for the instance) for names that are ports and names
#   that are not, without systemd: each port starts, every other name fails
#   with a line saying why.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/fileserver-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

case ${1:-} in
layout)
  build=$2
  prefix=$3
  unitdir=$4
  examples=$5
  DESTDIR=$work cmake --install "$build" >/dev/null
  root=$work$prefix
  for program in $prefix/bin/fileserver $prefix/bin/fileclient $examples/fileserver-drain; do
    [ -x "$work$program" ] || fail "$program is not installed as a program"
  done
  for file in $prefix/share/man/man1/fileclient.1 $prefix/share/man/man8/fileserver.8 \
    $unitdir/fileserver.service $unitdir/fileserver@.service $unitdir/fileserver.socket \
    $examples/haproxy.cfg $examples/haproxy-tls.cfg $examples/haproxy-hosts.cfg; do
    [ -f "$work$file" ] || fail "$file is not installed"
  done
  for unit in fileserver.service fileserver@.service; do
    grep -qx "ExecStart=$prefix/bin/fileserver" "$work$unitdir/$unit" ||
      fail "$unit does not start $prefix/bin/fileserver"
  done
  grep -qx 'Environment=HOST=127.0.0.1 PORT=%i' "$work$unitdir/fileserver@.service" ||
    fail "the template unit does not take its port from the instance name"
  # Every file the server's page lists under FILES (a .TP tag in italics) is
  # installed where the page says.
  page=$root/share/man/man8/fileserver.8
  mapfile -t named < <(awk '/^\.SH/ { files = ($2 == "FILES") } files && tag && /^\.I / { print $2 }
                            { tag = files && /^\.TP/ }' "$page" | sed 's/\\-/-/g')
  [ ${#named[@]} -ge 4 ] || fail "fileserver.8 names ${#named[@]} files, expected the units and examples"
  for path in "${named[@]}"; do
    [ -e "$work$path" ] || fail "fileserver.8 names $path, which is not installed"
  done
  "$root/bin/fileclient" --version | grep -q '^fileclient [0-9]' || fail "the installed client does not run"
  # groff reports every formatting problem with -ww; -z discards the output.
  if command -v groff >/dev/null; then
    for page in man1/fileclient.1 man8/fileserver.8; do
      warnings=$(groff -man -ww -z "$root/share/man/$page" 2>&1)
      [ -z "$warnings" ] || fail "$page: $warnings"
    done
  fi
  echo "installed layout under $prefix is complete"
  ;;
verify-unit)
  unit=$2
  server=$3
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
  fi
  name=$(basename "$unit")
  if [[ $name == *.socket ]]; then
    # A socket unit is verified with the service it starts beside it.
    cp "$unit" "$work/$name"
    unit=$4
  fi
  grep -q '^ExecStart=/' "$unit" || fail "no absolute ExecStart in $unit"
  sed "s|^ExecStart=.*|ExecStart=$server|" "$unit" >"$work/$(basename "$unit")"
  # A template is verified through an instance, which verify loads from it.
  [[ $name == *@.service ]] && name=${name%@.service}@5001.service
  # The Documentation= page is checked by the layout test, not through man.
  if ! output=$(systemd-analyze verify --man=no "$work/$name" 2>&1); then
    fail "systemd-analyze verify: $output"
  fi
  # Unknown or misspelt settings are only warned about: any word about the
  # unit is a failure.
  [ -z "$output" ] || fail "systemd-analyze verify: $output"
  echo "systemd-analyze verify accepts $name"
  ;;
template-port)
  unit=$2
  # ExecStartPre=/bin/sh -c '<script>': systemd turns $$ into $ and %i into the
  # instance name, and the script reads the port from the environment, where
  # Environment=... PORT=%i puts the instance name.
  grep -qx 'Environment=HOST=127.0.0.1 PORT=%i' "$unit" || fail "the template does not take PORT from %i"
  line=$(grep '^ExecStartPre=' "$unit") || fail "$unit checks nothing before it starts"
  [[ $line == "ExecStartPre=/bin/sh -c '"*"'" ]] || fail "unexpected form of $line"
  script=${line#ExecStartPre=/bin/sh -c \'}
  script=${script%\'}
  script=${script//\$\$/\$}
  for instance in 1 80 5000 65535; do
    output=$(PORT=$instance sh -c "${script//%i/$instance}" 2>&1) || fail "instance $instance is refused: $output"
    [ -z "$output" ] || fail "instance $instance: $output"
  done
  for instance in '' 0 abc 5000x x5000 -1 +80 05000 65536 99999 100000 123456789012345678901; do
    if output=$(PORT=$instance sh -c "${script//%i/$instance}" 2>&1); then
      fail "instance '$instance' is accepted"
    fi
    [ "$output" = "fatal: fileserver@$instance: the instance name must be a port from 1 to 65535" ] ||
      fail "instance '$instance' is refused saying '$output'"
  done
  echo "the template refuses every instance name that is not a port from 1 to 65535"
  ;;
*)
  echo "usage: install_test.sh layout BUILD_DIR PREFIX UNITDIR EXAMPLESDIR | verify-unit UNIT SERVER [SERVICE]" \
    "| template-port UNIT" >&2
  exit 2
  ;;
esac
