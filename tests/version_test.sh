#!/usr/bin/env bash
# version_test.sh VERSION FILECLIENT BUILT_MAN_DIR SOURCE_DIR FILESERVER
#   VERSION is the project() version in CMakeLists.txt, the one place it is
#   written. Fails unless the built client and server, both configured manual pages and
#   the newest entry of debian/changelog carry it, and unless the page sources
#   leave version and install paths to the build.
set -euo pipefail

version=$1
fileclient=$2
built_man=$3
source=$4
fileserver=$5
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "project version '$version' is not MAJOR.MINOR.PATCH"

client=$("$fileclient" --version) || fail "fileclient --version failed"
[ "$client" = "fileclient $version" ] || fail "fileclient --version says '$client', not 'fileclient $version'"
server=$("$fileserver" --version </dev/null) || fail "fileserver --version failed"
[ "$server" = "fileserver $version" ] || fail "fileserver --version says '$server', not 'fileserver $version'"

for page in fileclient.1 fileserver.8; do
  # .TH NAME SECTION DATE SOURCE MANUAL: the source names the version.
  th=$(grep -m1 '^\.TH ' "$built_man/$page") || { fail "$page has no .TH line"; continue; }
  [[ $th == *" \"fileserver $version\" "* ]] || fail "$page: '$th' does not name fileserver $version"
  leftover=$(grep -o '@[A-Z_]*@' "$built_man/$page" | sort -u | tr '\n' ' ') || true
  [ -z "$leftover" ] || fail "$page: placeholders left unconfigured: $leftover"
  grep -q '"fileserver [0-9]' "$source/man/$page" && fail "man/$page writes a version by hand"
  # The page in the source tree is read as it is (man -l man/PAGE): no placeholder.
  leftover=$(grep -o '@[A-Z_]*@' "$source/man/$page" | sort -u | tr '\n' ' ') || true
  [ -z "$leftover" ] || fail "man/$page shows placeholders to a reader: $leftover"
  grep -q '/usr/local/' "$source/man/$page" && fail "man/$page writes an install path by hand"
done

# The first line of the changelog: fileserver (VERSION) DISTRIBUTION; urgency=...
head=$(head -n 1 "$source/debian/changelog")
[[ $head =~ ^fileserver\ \(([^\)]*)\) ]] || fail "debian/changelog begins with '$head'"
[ "${BASH_REMATCH[1]:-}" = "$version" ] ||
  fail "debian/changelog is at '${BASH_REMATCH[1]:-}', the project at '$version'"

[ "$failures" -eq 0 ] || exit 1
echo "fileclient, fileserver, both manual pages and debian/changelog are at $version"
