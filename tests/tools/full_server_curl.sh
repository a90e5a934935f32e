#!/bin/bash
# The full HTTP edition through curl: vesk-server over a fresh database on a
# free loopback port, one request per row of the table (method, path, body,
# expected status), then the launch refusals and a graceful SIGTERM.
#   full_server_curl.sh <path to vesk-server>
set -u
server="$1"
command -v curl >/dev/null || { echo "curl not found"; exit 77; }
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }

unset VESK_API_TOKEN VESK_API_RATE_LIMIT VESK_API_RATE_LIMIT_PER_MINUTE VESK_WEBUI_DIR
mkdir -p "$work/tree/src" && echo x > "$work/tree/src/a.py"
VESK_API_TREE_ROOT="$work/tree" VESK_API_BODY_TIMEOUT=1 "$server" --port 0 --db "$work/vesk.db" 2>"$work/err" &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*serving on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/err" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "server did not start"
base="http://127.0.0.1:$port"

check() {  # method path body expected-status
  local method="$1" path="$2" body="$3" want="$4" got
  if [ "$method" = HEAD ]; then
    got=$(curl -s -o /dev/null -w '%{http_code}' -I "$base$path")
  elif [ -n "$body" ]; then
    got=$(curl -s -o "$work/body" -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' \
      --data-binary "$body" "$base$path")
  else
    got=$(curl -s -o "$work/body" -w '%{http_code}' -X "$method" "$base$path")
  fi
  [ "$got" = "$want" ] || fail "$method $path: status $got, expected $want: $(cat "$work/body" 2>/dev/null)"
}

while IFS='|' read -r method path body want; do
  [ -z "$method" ] && continue
  check "$method" "$path" "$body" "$want"
done <<'TABLE'
GET|/health||200
HEAD|/health||200
GET|/v1/health||200
HEAD|/v1/health||200
POST|/v1/memories|{"text": "Marie Curie discovered polonium in Paris."}|200
POST|/v1/memories|{}|400
POST|/v1/memories/recall|{"query": "polonium"}|200
POST|/v1/memories/recall|{"query": "  "}|400
POST|/v1/context|{"query": "polonium", "max_chars": 200}|200
GET|/stats||200
HEAD|/stats||405
GET|/workspace/capabilities||200
GET|/workspace/events?limit=5||200
GET|/workspace/events?limit=0||422
GET|/workspace/runs||200
GET|/workspace/runs/ws:none||404
GET|/knowledge-graph?namespace=sdk.default||200
GET|/knowledge-graph?hops=6||422
GET|/knowledge-node?node_id=none||404
GET|/identity-merges||200
GET|/identity-merges?node_id=x||200
POST|/identity-merges/generate||200
POST|/identity-merges/merge:0/accept||404
POST|/identity-merges/merge:0/split?reason=r||404
GET|/trace?root_id=none||404
GET|/tree||200
GET|/tree?path=src||200
GET|/tree?path=..||400
GET|/tree?path=missing||404
POST|/benchmark|{"suite": "nope"}|400
POST|/benchmark|{"suite": "lossless"}|200
POST|/benchmark|{"suite": "retrieval"}|200
POST|/benchmark|{"suite": "lossless", "holdout": true}|403
GET|/sys-metrics||200
POST|/compile|{"text": "Alan Turing proposed the imitation game."}|200
POST|/compile|{"text": ""}|400
POST|/compile-dsl|{"dsl": ""}|400
GET|/search?query=polonium||200
GET|/search?budget=5||422
POST|/context|{"query": "polonium"}|200
POST|/context|{"query": "polonium", "scope": "no-such-scope"}|200
POST|/lossless-compress|{"text": "aaaa aaaa aaaa aaaa"}|200
POST|/persist|{"records": []}|200
POST|/persist|{"records": 5}|400
POST|/chat|{"message": "hi"}|400
POST|/chat/stream|{"message": "hi", "model": "m", "base_url": "https://example.invalid/v1", "api_key": "k"}|400
POST|/v1/memories|[1, 2]|422
GET|/no-such-route||404
TABLE

# A tokenless loopback bind answers only loopback Host names.
got=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebound.example' "$base/stats")
[ "$got" = 421 ] || fail "foreign Host: $got"
got=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost:1' "$base/stats")
[ "$got" = 200 ] || fail "localhost Host: $got"

# A tokenless server refuses writes from foreign origins and reads an
# untyped body as text; its own origin writes.
got=$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' -H 'Content-Type: text/plain' \
  --data '{"text": "from elsewhere"}' "$base/v1/memories")
[ "$got" = 403 ] || fail "foreign origin write: $got"
got=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type:' --data '{"text": "untyped"}' "$base/v1/memories")
[ "$got" = 422 ] || fail "untyped body: $got"
got=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $base" -H 'Content-Type: application/json' \
  --data '{"text": "from its own page"}' "$base/v1/memories")
[ "$got" = 200 ] || fail "own origin write: $got"

# On a raw socket: a request with both a length and chunked coding is
# refused and its connection closed before the pipelined request behind it;
# a body that trickles is cut at its deadline (1 s here) with 408. Bash's
# printf writes line by line, so the server may close the first connection
# while the lines after the head are still being written: such a write fails
# (and says so on stderr) instead of killing the script with SIGPIPE.
trap '' PIPE
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n{"text": "smuggled"}\r\n0\r\n\r\nGET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
reply=$(timeout 3 cat <&3)
exec 3<&-
case "$reply" in "HTTP/1.1 400 "*) ;; *) fail "length with chunked: $reply" ;; esac
[ "$(grep -c '^HTTP/1.1' <<<"$reply")" = 1 ] || fail "the pipelined request was answered: $reply"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{' >&3
(for _ in $(seq 1 15); do sleep 0.3; printf ' ' >&3 2>/dev/null || break; done) &
trickler=$!
start=$SECONDS
reply=$(timeout 6 cat <&3)
held=$((SECONDS - start))
exec 3<&-
# The trickler itself stops only once its writes fail, after the server's
# short linger that lets the client read the 408.
wait "$trickler" 2>/dev/null
case "$reply" in "HTTP/1.1 408 "*) ;; *) fail "trickled body: $reply" ;; esac
[ "$held" -le 3 ] || fail "trickled body held for $held s"

# The context route with no hit answers an empty pack.
curl -s -X POST -H 'Content-Type: application/json' --data '{"query": "polonium", "scope": "no-such-scope"}' \
  "$base/context" | grep -q '"refs":\[\]' || fail "context without hits packed records"

kill -TERM "$pid"
wait "$pid"; rc=$?; pid=""
[ "$rc" = 0 ] || fail "SIGTERM exit status $rc"

# Launch refusals, verbatim, and usage errors.
out=$("$server" --host 0.0.0.0 --port 0 --db "$work/x.db" 2>&1); rc=$?
[ "$rc" = 1 ] || fail "remote bind without token exits $rc"
case "$out" in *"Refusing to bind API to a non-loopback host without an authentication token. Set VESK_API_TOKEN to enable authenticated remote access, bind to 127.0.0.1, or set VESK_API_ALLOW_REMOTE_NO_TOKEN=1 intentionally."*) ;; *) fail "refusal text: $out" ;; esac
out=$(VESK_API_TOKEN=t "$server" --host 0.0.0.0 --port 0 2>&1); rc=$?
case "$out" in *"Refusing to bind authenticated API to a non-loopback host without TLS. Use a TLS reverse proxy, bind to 127.0.0.1, or set VESK_API_ALLOW_INSECURE_REMOTE=1 intentionally."*) ;; *) fail "TLS refusal: $out" ;; esac
out=$(VESK_API_RATE_LIMIT=60 "$server" --workers 2 2>&1); rc=$?
case "$out" in *"VESK API rate limiting is process-local; use one worker or set VESK_API_ALLOW_PROCESS_LOCAL_RATE_LIMIT=1 after placing a shared limiter in front."*) ;; *) fail "workers refusal: $out" ;; esac
[ -e "$work/x.db" ] && fail "a refused launch created its database"
"$server" --port abc >/dev/null 2>&1; rc=$?
[ "$rc" = 2 ] || fail "bad --port exits $rc"
"$server" --help | grep -q "Run the VESK REST API server" || fail "help text"
echo "ok"
