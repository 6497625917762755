#!/usr/bin/env bash
# install_test.sh layout BUILD_DIR PREFIX
#   Installs the build into a scratch DESTDIR and checks that the programs,
#   manual pages, unit and HAProxy recipe land where they belong, that the
#   unit starts the installed server, and that the pages format cleanly.
# install_test.sh verify-unit UNIT SERVER
#   Runs systemd-analyze verify on a copy of UNIT whose ExecStart names the
#   built SERVER (verify requires the program to exist). Skips (77) where
#   systemd-analyze is missing.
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
  DESTDIR=$work cmake --install "$build" >/dev/null
  root=$work$prefix
  for program in bin/fileserver bin/fileclient share/fileserver/haproxy/fileserver-pool; do
    [ -x "$root/$program" ] || fail "$program is not installed as a program"
  done
  for file in share/man/man1/fileclient.1 share/man/man8/fileserver.8 lib/systemd/system/fileserver.service \
    share/fileserver/haproxy/haproxy.cfg; do
    [ -f "$root/$file" ] || fail "$file is not installed"
  done
  grep -qx "ExecStart=$prefix/bin/fileserver" "$root/lib/systemd/system/fileserver.service" ||
    fail "the unit does not start $prefix/bin/fileserver"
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
  grep -q '^ExecStart=/' "$unit" || fail "no absolute ExecStart in $unit"
  sed "s|^ExecStart=.*|ExecStart=$server|" "$unit" >"$work/fileserver.service"
  # The Documentation= page is checked by the layout test, not through man.
  if ! output=$(systemd-analyze verify --man=no "$work/fileserver.service" 2>&1); then
    fail "systemd-analyze verify: $output"
  fi
  # Unknown or misspelt settings are only warned about: any word about the
  # unit is a failure.
  [ -z "$output" ] || fail "systemd-analyze verify: $output"
  echo "systemd-analyze verify accepts the unit"
  ;;
*)
  echo "usage: install_test.sh layout BUILD_DIR PREFIX | verify-unit UNIT SERVER" >&2
  exit 2
  ;;
esac
