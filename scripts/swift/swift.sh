#!/usr/bin/env bash
# Starts or stops the loopback S3 server of the tests (OpenStack Swift with s3api).
#
#   scripts/swift/swift.sh start DATA_DIR   sets DATA_DIR up, starts the four servers and
#                                           waits until S3 answers; prints the endpoint
#   scripts/swift/swift.sh restart DATA_DIR starts the servers of a DATA_DIR set up before, on
#                                           the same ports with the objects it holds (after
#                                           they were stopped or killed)
#   scripts/swift/swift.sh stop DATA_DIR    stops them (DATA_DIR is left for the caller)
#
# Credentials: access key "test:tester", secret "testing", region us-east-1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
cmd="${1:-}"
data="${2:-}"
if [[ -z "$cmd" || -z "$data" ]]; then
  echo "usage: $0 start|restart|stop DATA_DIR" >&2
  exit 2
fi

stop() {
  local pidfile
  for pidfile in "$data"/*.pid; do
    [[ -e "$pidfile" ]] || continue
    local pid
    pid="$(cat "$pidfile")"
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}

case "$cmd" in
  start|restart)
    if [[ "$cmd" = start ]]; then
      mkdir -p "$data"
      data="$(cd "$data" && pwd)"
      "$python" "$here/swift_server.py" setup "$data"
    else
      data="$(cd "$data" && pwd)"
      stop
    fi
    for name in account container object proxy; do
      "$python" "$here/swift_server.py" run "$data" "$name" >"$data/$name.log" 2>&1 &
      echo $! >"$data/$name.pid"
    done
    port="$(cat "$data/proxy.port")"
    all_listening() {
      local p
      for p in $(cat "$data/ports"); do
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || return 1
      done
    }
    for _ in $(seq 300); do
      if all_listening && curl -fs -o /dev/null "http://127.0.0.1:$port/healthcheck"; then
        echo "http://127.0.0.1:$port"
        exit 0
      fi
      for name in account container object proxy; do
        if ! kill -0 "$(cat "$data/$name.pid")" 2>/dev/null; then
          echo "swift $name server exited:" >&2
          tail -20 "$data/$name.log" >&2
          stop
          exit 1
        fi
      done
      sleep 0.1
    done
    echo "swift did not answer in 30 s" >&2
    stop
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|restart|stop DATA_DIR" >&2
    exit 2
    ;;
esac
