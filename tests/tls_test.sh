#!/usr/bin/env bash
# tls_test.sh config CONFIG
#   haproxy -c accepts the TLS example CONFIG after Debian's
#   /etc/haproxy/haproxy.cfg (or a minimal global section where that is
#   missing), with its certificate paths pointed at throw-away ones, without a
#   warning.
# tls_test.sh front CONFIG FILESERVER FILECLIENT
#   A fileserver on loopback behind HAProxy running CONFIG's TLS front, with a
#   CA, server and client certificates made here: `fileclient --tls` lists and
#   downloads byte-exact; a wrong CA, a wrong name, an expired certificate, a
#   missing or foreign client certificate where one is required, a
#   certificate whose name is only in its CN (no subjectAltName), and a
#   --cacert file that is missing, a directory, empty or holds no certificate
#   are refused with exit status 7 and the reason; a plain client at the TLS
#   port and a TLS client at the plain port fail at once, never hang. The
#   recipe's server line is copied, checks and all, for four servers, two of
#   them with nothing listening: every TLS connection still reaches a live
#   server (option redispatch), and the checks mark the dead ones down.
# Skips (77) where HAProxy or openssl is missing, except under CI, where
# scripts/test installs them.
set -euo pipefail
# fail, free_ports, wait_listening and $listening_port
. "$(dirname "$0")/lib.sh"

mode=${1:-}
shift || true

for tool in haproxy openssl; do
  if ! command -v "$tool" >/dev/null; then
    if [ -n "${CI:-}" ]; then
      echo "FAIL: $tool is not installed" >&2
      exit 1
    fi
    echo "SKIP: $tool is not installed (scripts/ensure-packages haproxy openssl)"
    exit 77
  fi
done

work=$(mktemp -d /tmp/fileserver-tls-XXXXXX)
pids=()

# Ends the child process $1: SIGTERM, at most 5 s to end, then SIGKILL.
stop_child() {
  local i
  kill -TERM "$1" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    stop_child "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The certificates, in $work/pki:
#   ca.pem, ca.key          the test CA
#   other-ca.pem            a CA nobody here trusts
#   server.pem              localhost and 127.0.0.1 from the CA, chain + key (HAProxy's crt)
#   cn-only.pem             CN=localhost and no subjectAltName, from the CA
#   expired.pem             the same names, from the CA, valid only in 2020
#   client.pem, client.key  a client certificate from the CA
#   foreign.pem, foreign.key a client certificate from the other CA
make_certificates() {
  local pki=$work/pki
  mkdir -p "$pki"
  (
    cd "$pki"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    for ca in ca other-ca; do
      openssl req -x509 "${ec[@]}" -keyout "$ca.key" -out "$ca.pem" -days 2 -subj "/CN=fileserver test $ca" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    done
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    printf 'extendedKeyUsage=serverAuth\n' >cn-only.ext
    # name CA extensions subject
    issue() {
      openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$4" 2>/dev/null
      openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
        -extfile "$3" -out "$1.crt" 2>/dev/null
      cat "$1.crt" "$1.key" >"$1.pem"
    }
    issue server ca server.ext localhost
    issue cn-only ca cn-only.ext localhost
    issue client ca client.ext "test client"
    issue foreign other-ca client.ext "foreign client"
    # The expired one: openssl ca is the tool that takes explicit dates.
    mkdir -p ca-db
    : >ca-db/index.txt
    echo 01 >ca-db/serial
    cat >ca.cnf <<EOF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[server]
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
EOF
    openssl req "${ec[@]}" -keyout expired.key -out expired.csr -subj /CN=localhost 2>/dev/null
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.crt \
      -extensions server -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null
    cat expired.crt expired.key >expired.pem
  ) || fail "cannot make the test certificates"
}

# The example's TLS front with its paths and ports replaced: bind lines for
# the good certificate ($1), the expired one ($2), the good one requiring
# client certificates ($3) and the one named in its CN only ($4); the
# recipe's server line, with its options as they are, once for each of the
# loopback ports $5..., named s1, s2, ... (the recipe serves one host; the
# copies show what its checks and redispatch do when a server is gone).
front_config() {
  local pki=$work/pki bind_rest
  bind_rest=$(sed -n 's|^ *bind :::5443 v4v6 ssl crt /etc/haproxy/certs/fileserver.pem||p' "$config")
  [ -n "$bind_rest" ] || fail "no 'bind :::5443 v4v6 ssl crt ...' line in $config"
  printf 'global\n    log stderr format raw local0 info\n'
  awk -v good="bind 127.0.0.1:$1 ssl crt $pki/server.pem$bind_rest" \
      -v expired="bind 127.0.0.1:$2 ssl crt $pki/expired.pem$bind_rest" \
      -v required="bind 127.0.0.1:$3 ssl crt $pki/server.pem$bind_rest verify required ca-file $pki/ca.pem" \
      -v cn_only="bind 127.0.0.1:$4 ssl crt $pki/cn-only.pem$bind_rest" \
      -v ports="${*:5}" '
    BEGIN { count = split(ports, port, " ") }
    /^ *bind :::5443 v4v6 ssl/ { print "    " good; print "    " expired; print "    " required; print "    " cn_only; next }
    /^ *server / {
      if (++servers > 1) { print "expected one server line, found more" > "/dev/stderr"; exit 1 }
      for (i = 1; i <= count; i++) {
        line = $0
        sub(/^ *server [^ ]+ [^ ]+:[0-9]+/, "    server s" i " 127.0.0.1:" port[i], line)
        print line
      }
      next
    }
    { print }
    END { if (servers != 1) { print "expected one server line, found none" > "/dev/stderr"; exit 1 } }' "$config"
}

if [ "$mode" = config ]; then
  config=$1
  make_certificates
  base=/etc/haproxy/haproxy.cfg
  if [ ! -f "$base" ]; then
    base=$work/global.cfg
    printf 'global\n    log stderr format raw local0 info\n' >"$base"
  fi
  sed -e "s|/etc/haproxy/certs/fileserver.pem|$work/pki/server.pem|" "$config" >"$work/tls.cfg"
  grep -q "$work/pki/server.pem" "$work/tls.cfg" || fail "no crt /etc/haproxy/certs/fileserver.pem in $config"
  output=$(haproxy -c -f "$base" -f "$work/tls.cfg" 2>&1) || fail "haproxy -c: $output"
  if grep -E '\[(WARNING|ALERT)\]' <<<"$output"; then
    fail "haproxy -c warns about $config after $base"
  fi
  # The optional client-certificate settings, as the comment shows them, added
  # to the bind line.
  verify=$(sed -n 's|^ *# *\(verify required ca-file\) /etc/haproxy/certs/clients-ca.pem$|\1|p' "$config")
  [ -n "$verify" ] || fail "no '# verify required ca-file /etc/haproxy/certs/clients-ca.pem' in $config"
  sed -i -e "s|^\( *bind .*\)$|\1 $verify $work/pki/ca.pem|" "$work/tls.cfg"
  output=$(haproxy -c -f "$base" -f "$work/tls.cfg" 2>&1) || fail "haproxy -c with verify: $output"
  if grep -E '\[(WARNING|ALERT)\]' <<<"$output"; then
    fail "haproxy -c warns about $config with verify required"
  fi
  echo "haproxy -c accepts $config after $base, with and without client certificates"
  exit 0
fi

[ "$mode" = front ] || { echo "usage: tls_test.sh config CONFIG | front CONFIG FILESERVER FILECLIENT" >&2; exit 2; }
config=$1
fileserver=$(realpath "$2")
fileclient=$(realpath "$3")

# Runs fileclient with a bound on its whole run; sets status, out, err.
client() {
  status=0
  timeout 20 "$fileclient" -q -t 5 --connect-timeout 2 "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

make_certificates
pki=$work/pki
: >"$pki/empty.pem"
served=$work/served
mkdir -p "$served" "$work/got" "$work/got-cert"
head -c $((24 * 1024 * 1024 + 4321)) /dev/urandom >"$served/big.bin"
printf 'hello over TLS\n' >"$served/hello.txt"
: >"$served/empty"

first=$(free_ports 8) || fail "no free loopback ports"
plain=$first good=$((first + 1)) expired=$((first + 2)) required=$((first + 3)) cn_only=$((first + 4))
plain2=$((first + 5)) dead1=$((first + 6)) dead2=$((first + 7))

for port in "$plain" "$plain2"; do
  (cd "$served" && exec env HOST=127.0.0.1 PORT="$port" IDLE_TIMEOUT=10 "$fileserver" </dev/null \
    >"$work/fileserver-$port.log" 2>&1) &
  pids+=($!)
  wait_listening $! "$port"
done
# Four copies of the recipe's server: two live, two with nothing listening.
front_config "$good" "$expired" "$required" "$cn_only" "$plain" "$plain2" "$dead1" "$dead2" \
  >"$work/haproxy.cfg" || fail "cannot make the front's configuration from $config"
haproxy -db -f "$work/haproxy.cfg" </dev/null >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_listening $! "$good"

# Failover, before anything else reaches the front (so before a check or a
# failed connection has marked a dead server down): each connection HAProxy
# sends to a dead server is sent on to a live one (option redispatch), so
# that every list goes through without --retry.
for i in $(seq 8); do
  client --tls --cacert "$pki/ca.pem" -H localhost -p "$good" list
  [ "$status" = 0 ] || fail "TLS list $i with two of four servers dead: status $status: $err"
done
echo "8 lists went through the TLS front with two of its four servers dead"
# And the checks (or the failed connections they observe) mark both dead
# servers down.
for i in $(seq 100); do
  [ "$(grep -cE "fileservers_tls/s[0-9]+ is DOWN" "$work/haproxy.log")" -ge 2 ] && break
  [ "$i" = 100 ] && fail "HAProxy's checks did not mark the two dead servers down within 10 s"
  sleep 0.1
done
echo "HAProxy's checks marked the dead servers down"
client --tls --cacert "$pki/ca.pem" -H localhost -p "$good" list

# Listing and downloading through the front, by name and by address.
[ "$out" = $'big.bin\nempty\nhello.txt' ] || fail "list by name: '$out'"
client --tls --cacert "$pki/ca.pem" -H 127.0.0.1 -p "$good" list -U
[ "$status" = 0 ] && [ "$(sort <<<"$out")" = $'big.bin\nempty\nhello.txt' ] ||
  fail "list by address: status $status: $out $err"
client --tls --cacert "$pki/ca.pem" -H localhost -p "$good" get big.bin hello.txt empty -o "$work/got"
[ "$status" = 0 ] || fail "get through the TLS front: status $status: $err"
for name in big.bin hello.txt empty; do
  cmp "$served/$name" "$work/got/$name" || fail "$name differs after the TLS front"
done
client --tls --cacert "$pki/ca.pem" -H localhost -p "$required" --cert "$pki/client.crt" --key "$pki/client.key" \
  get big.bin hello.txt -o "$work/got-cert"
[ "$status" = 0 ] || fail "get with a client certificate: status $status: $err"
cmp "$served/big.bin" "$work/got-cert/big.bin" || fail "big.bin differs with a client certificate"
client --tls --cacert "$pki/ca.pem" -H localhost -p "$required" --cert "$pki/client.pem" get hello.txt -o -
[ "$status" = 0 ] && [ "$out" = "hello over TLS" ] || fail "key in the --cert file: status $status: $err"
# Into a pipe, the bytes of a TLS session still pass through TLS.
timeout 20 "$fileclient" -q -t 5 --tls --cacert "$pki/ca.pem" -H localhost -p "$good" get big.bin -o - |
  cmp - "$served/big.bin" || fail "big.bin differs into a pipe through the TLS front"
# Every connection of a parallel mirror speaks TLS with the same checks.
client --tls --cacert "$pki/ca.pem" -H localhost -p "$good" -q mirror -j 2 "$work/mirror"
[ "$status" = 0 ] || fail "mirror -j 2 through the TLS front: status $status: $err"
for name in big.bin hello.txt empty; do
  cmp "$served/$name" "$work/mirror/$name" || fail "$name differs after a parallel mirror"
done
echo "list, get and a parallel mirror through the TLS front are byte-exact, with and without a client certificate"

# Refusals: status, then a text stderr must hold, then the arguments. Each
# check also shows that nothing was listed.
refusals=(
  "7|unknown issuer|--tls --cacert $pki/other-ca.pem -H localhost -p $good"
  "7|unknown issuer|--tls -H localhost -p $good"
  "7|name mismatch|--tls --cacert $pki/ca.pem -H 127.0.0.1 --servername files.example.org -p $good"
  "7|name mismatch|--tls --cacert $pki/ca.pem -H localhost -p $cn_only"
  "7|$work/none.pem (--cacert): No such file or directory|--tls --cacert $work/none.pem -H localhost -p $good"
  "7|$pki (--cacert): it is a directory, not a file|--tls --cacert $pki -H localhost -p $good"
  "7|$pki/empty.pem (--cacert): the file is empty|--tls --cacert $pki/empty.pem -H localhost -p $good"
  "7|$pki/ca.key (--cacert): it holds no PEM certificate|--tls --cacert $pki/ca.key -H localhost -p $good"
  "7|expired|--tls --cacert $pki/ca.pem -H localhost -p $expired"
  "7|no client certificate|--tls --cacert $pki/ca.pem -H localhost -p $required"
  "7|client certificate|--tls --cacert $pki/ca.pem -H localhost -p $required --cert $pki/foreign.pem"
  "7|not speak TLS|--tls --cacert $pki/ca.pem -H 127.0.0.1 -p $plain"
  "4|TLS|-H 127.0.0.1 -p $good"
  "2|need --tls|--cacert $pki/ca.pem -H localhost -p $good"
  "2|--key needs --cert|--tls --key $pki/client.key -H localhost -p $good"
  "2|'--cacert' needs a value|--tls --cacert= -H localhost -p $good"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r expected text arguments <<<"$row"
  # shellcheck disable=SC2086 # the arguments are words without blanks
  client $arguments list
  if [ "$status" != "$expected" ] || [[ $err != *"$text"* ]] || [ -n "$out" ]; then
    fail "fileclient $arguments list: status $status (expected $expected), stderr '$err' (expected '$text'), output '$out'"
  fi
  # At once: not by the client's own time-outs.
  if [[ $err == *"within"* || $err == *"stalled"* ]]; then
    fail "fileclient $arguments list waited for a time-out: $err"
  fi
  echo "refused ($status): fileclient $arguments list: $err"
done

# --insecure goes through an expired certificate, and says so.
client --tls --insecure -H localhost -p "$expired" get hello.txt -o -
[ "$status" = 0 ] && [ "$out" = "hello over TLS" ] || fail "--insecure: status $status: $err"
[[ $err == *"warning: --insecure"* ]] || fail "--insecure is not said on standard error: '$err'"
echo "--insecure warns: $err"
