#!/usr/bin/env bash
# serve-tree.sh TREE WORKDIR [PORT]
#
# Serves a reputation tree with nginx over HTTP/2 and TLS on 127.0.0.1, as an
# ordinary process in the foreground. WORKDIR holds everything it needs and
# writes: a throwaway CA (ca.pem, made when missing) and a certificate for
# 127.0.0.1 and localhost signed by it, the configuration written from
# reputation-tree.conf.in, and nginx's pid, temporary files and error log.
# Without PORT a free loopback port is taken. WORKDIR/port holds the port once
# nginx listens. The script becomes nginx: SIGTERM to its pid stops it.
# KEEPALIVE_REQUESTS (default 100000) is how many requests one connection
# carries before nginx ends it (an HTTP/2 GOAWAY); a small value tries
# clients on connections that end often.
set -euo pipefail

usage() {
  echo "usage: $0 TREE WORKDIR [PORT]" >&2
  exit 2
}
if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
  usage
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nginx=${NGINX:-/usr/sbin/nginx}
[ -x "$nginx" ] || { echo "$0: $nginx not found (Debian package nginx-light)" >&2; exit 2; }
[ -d "$1" ] || { echo "$0: $1 is not a folder" >&2; exit 2; }
mkdir -p "$2"
tree=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
# nginx would read these characters in a quoted path as its own syntax.
for path in "$tree" "$work"; do
  case $path in
    *'"'* | *\\* | *'$'* | *$'\n'*)
      echo "$0: cannot serve with a path holding \", \\, \$ or a line break: $path" >&2
      exit 2
      ;;
  esac
done

if [ "$#" -eq 3 ]; then
  port=$3
  case $port in
    '' | *[!0-9]*) echo "$0: not a port: $port" >&2; exit 2 ;;
  esac
  if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "$0: not a port: $port" >&2
    exit 2
  fi
else
  port=$(python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
fi
rm -f "$work/port" "$work/nginx.pid"
keepalive_requests=${KEEPALIVE_REQUESTS:-100000}
case $keepalive_requests in
  '' | *[!0-9]* | 0) echo "$0: KEEPALIVE_REQUESTS is no count: $keepalive_requests" >&2; exit 2 ;;
esac

# Runs a command, showing its chatter only when it fails.
quiet() {
  local out
  if ! out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    return 1
  fi
}

# The CA and the server certificate, kept for later runs in the same WORKDIR.
if [ ! -s "$work/ca.pem" ] || [ ! -s "$work/server.pem" ] || [ ! -s "$work/server-key.pem" ]; then
  (
    umask 077
    cd "$work"
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout ca-key.pem -out ca.pem.new -days 3650 \
      -subj "/CN=Reputation tree throwaway CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout server-key.pem -out server.csr -subj "/CN=localhost"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
      "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" > server.ext
    quiet openssl x509 -req -in server.csr -CA ca.pem.new -CAkey ca-key.pem \
      -set_serial "0x$(openssl rand -hex 16)" -days 3650 -extfile server.ext \
      -out server.pem
    # Nothing more is signed with the CA: its key goes.
    rm -f server.csr server.ext ca-key.pem
    chmod 644 ca.pem.new server.pem
    mv ca.pem.new ca.pem
  )
fi

mkdir -p "$work/tmp"
user_line=""
if [ "$(id -u)" -eq 0 ]; then
  # A master running as root hands its workers to another user, who could
  # not read a private tree; keep them as the caller.
  user_line="user $(id -un) $(id -gn);"
fi
conf=$(<"$here/reputation-tree.conf.in")
conf=${conf//@PORT@/"$port"}
conf=${conf//@ROOT@/"$tree"}
conf=${conf//@CERT@/"$work/server.pem"}
conf=${conf//@KEY@/"$work/server-key.pem"}
conf=${conf//@PREFIX@/"$work"}
conf=${conf//@USER_LINE@/"$user_line"}
conf=${conf//@KEEPALIVE_REQUESTS@/"$keepalive_requests"}
printf '%s\n' "$conf" > "$work/nginx.conf"

# nginx writes its pid file only after it has bound and listens on the port;
# the pid is this shell's, since nginx replaces it below.
(
  for _ in $(seq 300); do
    kill -0 $$ 2>/dev/null || exit 0
    if [ "$(cat "$work/nginx.pid" 2>/dev/null)" = "$$" ]; then
      echo "$port" > "$work/port.new"
      mv "$work/port.new" "$work/port"
      exit 0
    fi
    sleep 0.1
  done
) &
exec "$nginx" -p "$work/" -e "$work/error.log" -c "$work/nginx.conf"
