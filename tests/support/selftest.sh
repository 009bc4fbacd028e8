#!/usr/bin/env bash
# Checks the test-server harness itself with the curl command line:
#   selftest.sh           every route and server under with-servers, then
#                         exit codes, stdin, signals, leftover processes,
#                         8 parallel runs and the start-up time
#   selftest.sh --inner   the route checks only (run by the first mode)
# Exits non-zero when a check fails.

set -u
support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0

ok() { printf 'ok    %s\n' "$1"; }
bad() {
    printf 'FAIL  %s\n' "$1"
    failures=$((failures + 1))
}
# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
    local name=$1
    shift
    if "$@"; then ok "$name"; else bad "$name"; fi
}
same_file() { cmp -s "$1" "$2"; }
contains() { grep -q -- "$2" "$1"; }

# Sends the request file $2 to 127.0.0.1:$1 on one connection and stores
# everything the server sends back, until it closes, in $3.
exchange() {
    "${ZOP_PYTHON:-python3}" -S - "$1" "$2" "$3" <<'EOF'
import socket, sys
port, req, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(open(req, "rb").read())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
open(out, "wb").write(data)
EOF
}

# Writes the response head testserver.py sends for a body of $1 bytes.
head_for() {
    printf 'HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%b\r\n' "$2" "$3" "$1" "${4:-}"
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

inner() {
    local H=http://$ZOP_TEST_HTTP S=https://$ZOP_TEST_HTTPS N=http://$ZOP_TEST_NGINX
    local hp=${ZOP_TEST_HTTP##*:} d=$ZOP_TEST_TMPDIR
    local cacert=(--cacert "$ZOP_TEST_CERT")
    local t raw out

    # --- exact bytes ------------------------------------------------------
    printf 'GET /echo/exact?q=1 HTTP/1.1\r\nHost: x\r\nX-Spaced:   a  b  \r\nx-lower:y\r\nConnection: close\r\n\r\n' >"$d/req1"
    { head_for "$(wc -c <"$d/req1")" "200 OK" application/octet-stream 'Connection: close\r\n'; cat "$d/req1"; } >"$d/want1"
    exchange "$hp" "$d/req1" "$d/got1"
    check "echo returns the request byte for byte" same_file "$d/want1" "$d/got1"
    curl -s "$H/_log/exact" -o "$d/log1"
    check "_log returns the recorded request byte for byte" same_file "$d/req1" "$d/log1"

    printf 'POST /echo/nulbody HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na\0b\0c' >"$d/req2"
    printf 'GET /_log/nulbody HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >"$d/req2b"
    cat "$d/req2" "$d/req2b" >"$d/req2all"
    { head_for "$(wc -c <"$d/req2")" "200 OK" application/octet-stream; cat "$d/req2"
      head_for "$(wc -c <"$d/req2")" "200 OK" application/octet-stream 'Connection: close\r\n'; cat "$d/req2"; } >"$d/want2"
    exchange "$hp" "$d/req2all" "$d/got2"
    check "pipelined body with NULs, then its log on the same connection" same_file "$d/want2" "$d/got2"

    printf 'POST /echo/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n' >"$d/req3"
    printf 'GET /_count/chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >"$d/req3b"
    cat "$d/req3" "$d/req3b" >"$d/req3all"
    { head_for "$(wc -c <"$d/req3")" "200 OK" application/octet-stream; cat "$d/req3"
      head_for 1 "200 OK" text/plain 'Connection: close\r\n'; printf 1; } >"$d/want3"
    exchange "$hp" "$d/req3all" "$d/got3"
    check "chunked request recorded with its framing and trailer" same_file "$d/want3" "$d/got3"

    printf 'POST /mirror/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na\0b\0cGET /mirror/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >"$d/req3m"
    { head_for 5 "200 OK" application/octet-stream; printf 'a\0b\0c'
      head_for 0 "200 OK" application/octet-stream 'Connection: close\r\n'; } >"$d/want3m"
    exchange "$hp" "$d/req3m" "$d/got3m"
    check "mirror returns the request body alone (none for none)" same_file "$d/want3m" "$d/got3m"

    curl -s -o /dev/null -H 'X-Set-ETag: "h1"' -H 'X-Hold: 1' --data-binary held "$H/_set/heldone"
    curl -s "$H/resource/heldone" -o "$d/held" &
    local heldpid=$!
    for ((t = 0; t < 500; t++)); do [[ $(curl -s "$H/_held/heldone") == 1 ]] && break; sleep 0.01; done
    check "a held resource's answer waits for its release" test "$(curl -s "$H/_held/heldone")" = 1 -a ! -s "$d/held"
    check "_release sends the held answer" test "$(curl -s -o /dev/null -w '%{http_code}' "$H/_release/heldone")" = 204
    wait "$heldpid"
    check "the held answer arrives whole" test "$(cat "$d/held")" = held
    check "_release with nothing held: 404" test "$(curl -s -o /dev/null -w '%{http_code}' "$H/_release/heldone")" = 404

    curl -s -o /dev/null -H 'X-Set-ETag: "w1"' --data-binary read "$H/_set/writes"
    check "a resource without a write answer answers a PUT as a GET" \
        test "$(curl -s -X PUT "$H/resource/writes")" = read
    curl -s -o /dev/null -H 'X-Status: 201' -H 'X-Set-Location: /resource/elsewhere' --data-binary written \
        "$H/_set-write/writes"
    curl -s -D "$d/wh" -o "$d/wb" -X DELETE "$H/resource/writes"
    check "_set-write: a write gets its status, lines and body" \
        bash -c "grep -q '^HTTP/1.1 201 ' '$d/wh' && grep -q '^Location: /resource/elsewhere' '$d/wh' && [[ \$(cat '$d/wb') == written ]]"
    check "_set-write: GET keeps the resource's answer" test "$(curl -s "$H/resource/writes")" = read
    check "_set-write: HEAD too" test "$(curl -s -I -o /dev/null -w '%{http_code}' "$H/resource/writes")" = 200
    check "_set-write: a bad status is refused" \
        test "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Status: soon' -d x "$H/_set-write/writes")" = 400
    curl -s -o /dev/null -H 'X-Status: none' -d x "$H/_set-write/writes"
    curl -s -o /dev/null -X PUT "$H/resource/writes"
    check "_set-write none: no HTTP answer (curl 1, HTTP/0.9 refused)" test $? -eq 1
    curl -s -o /dev/null -H 'X-Status: cut' -d x "$H/_set-write/writes"
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -X PUT "$H/resource/writes")
    check "_set-write cut: a 200 ends after 10 of 100 bytes (18)" test "$?:$out" = "18:200 10"

    curl -s "$H/held/heldtwo/300/100?a" -o "$d/helda" &
    local helda=$!
    curl -s "$H/held/heldtwo/300/100?b" -o "$d/heldb" &
    local heldb=$!
    for ((t = 0; t < 500; t++)); do [[ $(curl -s "$H/_held/heldtwo") == 2 ]] && break; sleep 0.01; done
    check "held answers wait after their first part" test "$(curl -s "$H/_held/heldtwo")" = 2
    check "_release-all sends every held answer" test "$(curl -s "$H/_release-all/heldtwo")" = 2
    wait "$helda" "$heldb"
    check "a held answer starts with its own target" test "$(head -c 23 "$d/heldb")" = "/held/heldtwo/300/100?b"
    check "a held answer arrives whole" test "$(wc -c <"$d/helda")" = 300
    check "_release-all with nothing held: 0" test "$(curl -s "$H/_release-all/heldtwo")" = 0

    printf 'HEAD /bytes/10 HTTP/1.1\r\nHost: x\r\n\r\nGET /nul HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >"$d/req4"
    { head_for 10 "200 OK" application/octet-stream; head_for 5 "200 OK" application/octet-stream 'Connection: close\r\n'; printf 'a\0b\0c'; } >"$d/want4"
    exchange "$hp" "$d/req4" "$d/got4"
    check "HEAD sends the length but no body" same_file "$d/want4" "$d/got4"

    printf 'GET /nul HTTP/1.0\r\n\r\n' >"$d/req5"
    { head_for 5 "200 OK" application/octet-stream 'Connection: close\r\n'; printf 'a\0b\0c'; } >"$d/want5"
    exchange "$hp" "$d/req5" "$d/got5"
    check "HTTP/1.0 request gets one answer, then close" same_file "$d/want5" "$d/got5"

    printf 'NONSENSE\r\n\r\n' >"$d/req6"
    exchange "$hp" "$d/req6" "$d/got6"
    check "malformed request line gets 400" contains "$d/got6" "^HTTP/1.1 400 "

    # --- routes -----------------------------------------------------------
    raw=$(printf 'HTTP/1.1 299 Odd Thing\r\nX-Space:   lots   \r\nContent-Length: 3\r\n\r\na\0c' | b64url)
    curl -s -i "$H/raw/$raw" -o "$d/raw1"
    printf 'HTTP/1.1 299 Odd Thing\r\nX-Space:   lots   \r\nContent-Length: 3\r\n\r\na\0c' >"$d/rawwant"
    check "raw: exact response bytes" same_file "$d/rawwant" "$d/raw1"
    raw=$(printf 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' | b64url)
    out=$(curl -s "$H/raw/$raw")
    check "raw: interim responses before the final one" test "$out" = ok
    t=$(curl -s -o "$d/raw2" -w '%{time_total}' -H 'Expect: 100-continue' --data-binary @"$d/req1" "$H/raw/$raw")
    check "raw: upload with Expect answered by the raw interim response ($t s)" \
        bash -c "[[ \$(cat '$d/raw2') == ok ]] && awk 'BEGIN{exit !($t < 0.9)}'"
    raw=$(printf 'HTTP/1.1 200 OK\r\n\r\nbody until close' | b64url)
    check "raw: body delimited by close" test "$(curl -s "$H/raw/$raw")" = "body until close"
    raw=$(printf 'HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort' | b64url)
    curl -s "$H/raw/$raw" >/dev/null
    check "raw: cut body is an error for curl (18)" test $? -eq 18
    raw=$(printf 'HTTP/1.1 204 No Content\r\n\r\n' | b64url)
    check "raw: padded base64url accepted" test "$(curl -s -o /dev/null -w '%{http_code}' "$H/raw/$raw==")" = 204

    for code in 200 201 204 304 404 418 500 599; do
        out=$(curl -s -o "$d/st" -w '%{http_code} %{size_download}' "$H/status/$code")
        case $code in 204 | 304) want="$code 0" ;; *) want="$code $(wc -c <"$d/st")" ;; esac
        check "status/$code" test "$out" = "$want"
    done
    check "status/418 text" test "$(curl -s "$H/status/418")" = "418 I'm a Teapot"

    for n in 0 1 250 251 252 65536 1000003; do
        curl -s "$H/bytes/$n" -o "$d/b"
        "${ZOP_PYTHON:-python3}" -S -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range($n)))" >"$d/bwant"
        check "bytes/$n pattern" same_file "$d/bwant" "$d/b"
    done
    printf 'a\0b\0c' >"$d/nulwant"
    curl -s "$H/nul" -o "$d/nul"
    check "nul: a\\0b\\0c" same_file "$d/nulwant" "$d/nul"
    check "unknown path gives 404" test "$(curl -s -o /dev/null -w '%{http_code}' "$H/nothing-here")" = 404

    curl -s -D "$d/rh" -o /dev/null "$H/redirect/2"
    check "redirect/2: 302, Location, X-Hop" bash -c "grep -q '^HTTP/1.1 302 ' '$d/rh' && grep -q '^Location: /redirect/1' '$d/rh' && grep -q '^X-Hop: 2' '$d/rh'"
    curl -s -L -D "$d/rh" -o "$d/rb" "$H/redirect/3"
    check "redirect/3 followed to done with X-Final" bash -c "[[ \$(cat '$d/rb') == done ]] && grep -q '^X-Final: yes' '$d/rh' && [[ \$(grep -c '^X-Hop' '$d/rh') == 3 ]]"

    curl -s "$H/slow/1500/concurrency" -o "$d/slow" &
    local slowpid=$!
    sleep 0.2
    t=$(curl -s -o /dev/null -w '%{time_total}' "$H/nul")
    check "a slow answer does not block others ($t s)" awk "BEGIN{exit !($t < 0.5)}"
    wait "$slowpid"
    check "slow: body" test "$(cat "$d/slow")" = slow
    t=$(curl -s -o /dev/null -w '%{time_total}' "$H/slow/300")
    check "slow/300 takes at least 0.3 s ($t s)" awk "BEGIN{exit !($t >= 0.3)}"
    t=$(curl -s -o "$d/drip" -w '%{time_total}' "$H/drip/5/100")
    curl -s "$H/bytes/5" -o "$d/dripwant"
    check "drip/5/100: 5 pattern bytes over at least 0.5 s ($t s)" \
        bash -c "cmp -s '$d/dripwant' '$d/drip' && awk 'BEGIN{exit !($t >= 0.5)}'"
    out=$(curl -s -o "$d/cut" -w '%{size_download}' "$H/cut")
    check "cut: exit 18 after 10 of 1000 bytes" test "$?:$out" = "18:10"
    curl -s "$H/gone?token=gonetok" >/dev/null
    check "gone: empty reply (52)" test $? -eq 52

    # hostile routes, as curl sees them
    curl -s -o /dev/null "$H/hostile/long-line/200000"
    check "hostile/long-line: refused by curl's line limit (27)" test $? -eq 27
    curl -s -o /dev/null "$H/hostile/many-lines/100000"
    check "hostile/many-lines: refused by curl's header limit (56)" test $? -eq 56
    out=$(curl -s -D - -o /dev/null "$H/hostile/many-lines/3")
    check "hostile/many-lines/3: three numbered lines, then ok" \
        bash -c "grep -q '^X-Line-2: 2' <<<'$out' && [[ \$(curl -s '$H/hostile/many-lines/3') == ok ]]"
    for route in stall-after-head stall-in-head; do
        curl -s -m 1 -o /dev/null "$H/hostile/$route"
        check "hostile/$route: silence until curl's limit (28)" test $? -eq 28
    done
    out=$(curl -s -o "$d/reset" -w '%{size_download}' "$H/hostile/reset/1000/300")
    check "hostile/reset: a reset after 300 of 1000 bytes (56)" test "$?:$out" = "56:300"
    curl -s -m 1 -o "$d/endless" "$H/hostile/endless/1000/1"
    rc=$?
    "${ZOP_PYTHON:-python3}" -S -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range($(wc -c <"$d/endless"))))" >"$d/endlesswant"
    check "hostile/endless: pattern bytes until curl's limit (28)" bash -c "[[ $rc == 28 ]] && cmp -s '$d/endless' '$d/endlesswant'"
    out=$(curl -s -L --max-redirs 5 -o /dev/null -w '%{http_code}' "$H/hostile/loop?looptok")
    check "hostile/loop: redirects to itself (47 after 5)" test "$?:$out" = "47:302"
    check "hostile/loop: the query kept on every hop" test "$(curl -s "$H/_count/looptok")" = 6
    check "gone: request recorded" test "$(curl -s "$H/_count/gonetok")" = 1

    # --- keep-alive and control routes ------------------------------------
    curl -s -v "$H/nul" "$H/bytes/3" -o /dev/null -o /dev/null 2>"$d/ka"
    check "keep-alive: second request reuses the connection" contains "$d/ka" "Re-using existing connection"
    curl -s -v -H 'Connection: close' "$H/nul" "$H/bytes/3" -o /dev/null -o /dev/null 2>"$d/ka"
    check "Connection: close is honoured" bash -c "grep -q '^< Connection: close' '$d/ka' && ! grep -q 'Re-using' '$d/ka'"
    t=$(curl -s -o /dev/null -w '%{time_total}' -H 'Expect: 100-continue' --data-binary @"$d/req1" "$H/echo/expect")
    check "Expect: 100-continue answered at once ($t s)" awk "BEGIN{exit !($t < 0.9)}"
    check "Expect upload recorded with its body" bash -c "curl -s '$H/_log/expect' | tail -c \$(wc -c <'$d/req1') | cmp -s - '$d/req1'"
    for i in 1 2 3; do curl -s "$H/echo/counted?i=$i" >/dev/null; done
    curl -s "$H/_log/counted" >/dev/null
    check "_count counts matching requests, not control requests" test "$(curl -s "$H/_count/counted")" = 3
    check "_log gives the latest match" contains <(curl -s "$H/_log/counted") "i=3"
    check "_log of an unknown token is 404" test "$(curl -s -o /dev/null -w '%{http_code}' "$H/_log/never-sent")" = 404
    check "_count of an unknown token is 0" test "$(curl -s "$H/_count/never-sent")" = 0

    # --- TLS --------------------------------------------------------------
    out=$(curl -s "${cacert[@]}" -w ' %{http_version}' "$S/nul?tls" | tr -d '\0')
    check "https with --cacert (HTTP/1.1)" test "$out" = "abc 1.1"
    curl -s "$S/nul" >/dev/null
    check "https without the certificate fails verification (60)" test $? -eq 60
    out=$(curl -s --http2 "${cacert[@]}" -w '%{http_version}' -o /dev/null "$S/bytes/100000")
    check "https stays HTTP/1.1 when h2 is offered" test "$out" = 1.1
    curl -s -v "${cacert[@]}" "$S/nul" "$S/bytes/3" -o /dev/null -o /dev/null 2>"$d/ka"
    check "https keep-alive" contains "$d/ka" "Re-using existing connection"
    check "https and http share one log" test "$(curl -s "$H/_count/tls")" = 1
    out=$(curl -s "${cacert[@]}" -o /dev/null -w '%{size_download}' "$S/cut")
    check "https cut: partial body reported" test "$?:$out" = "18:10"

    # --- nginx ------------------------------------------------------------
    curl -s -D "$d/nh" -o "$d/nb" "$N/hello.txt"
    check "nginx hello.txt" test "$(cat "$d/nb")" = "hello from nginx"
    check "nginx sends ETag and Last-Modified" bash -c "grep -qi '^ETag: \"' '$d/nh' && grep -qi '^Last-Modified: ' '$d/nh'"
    local etag
    etag=$(grep -i '^ETag:' "$d/nh" | cut -d' ' -f2 | tr -d '\r')
    check "nginx If-None-Match gives 304" test "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$N/hello.txt")" = 304
    curl -s "$N/small.bin" -o "$d/small"
    curl -s "$H/bytes/100" -o "$d/smallwant"
    check "nginx small.bin is 100 pattern bytes" same_file "$d/smallwant" "$d/small"
    curl -s -D "$d/nh" -o /dev/null "$N/redirect"
    check "nginx /redirect is a 301 to /hello.txt" bash -c "grep -q '^HTTP/1.1 301' '$d/nh' && grep -qi '^Location: http://127.0.0.1:[0-9]*/hello.txt' '$d/nh'"
    check "nginx missing path: its 404 page" bash -c "[[ \$(curl -s -o '$d/nb' -w '%{http_code}' '$N/missing') == 404 ]] && grep -q '<center>nginx' '$d/nb'"
    curl -s -D "$d/nh" -o /dev/null "$N/expires.txt"
    check "nginx expires.txt has Expires and max-age" bash -c "grep -qi '^Expires: ' '$d/nh' && grep -qi 'max-age=3600' '$d/nh'"
    check "nginx nostore.txt has no-store" bash -c "curl -s -D - -o /dev/null '$N/nostore.txt' | grep -qi '^Cache-Control: no-store'"
    check "nginx /protocol over plain http: HTTP/1.1" test "$(curl -s "$N/protocol")" = HTTP/1.1
    local N2=https://$ZOP_TEST_NGINX_H2
    out=$(curl -s "${cacert[@]}" -w ' %{http_version}' "$N2/protocol")
    check "nginx-h2 speaks HTTP/2 over TLS" test "$out" = "HTTP/2.0 2"
    check "nginx-h2 still answers HTTP/1.1" test "$(curl -s --http1.1 "${cacert[@]}" "$N2/protocol")" = HTTP/1.1
    check "nginx-h2 serves nginx's docroot" test "$(curl -s "${cacert[@]}" "$N2/hello.txt")" = "hello from nginx"
    curl -s --tlsv1.3 "${cacert[@]}" -o /dev/null "$N2/protocol"
    check "nginx-h2 refuses TLS 1.3 (35)" test $? -eq 35

    # --- h2server.py: HTTP/2 frame by frame ---------------------------------
    local F=https://$ZOP_TEST_H2FRAMES
    out=$(curl -s "${cacert[@]}" -o "$d/h2ok" -w '%{http_version} %{http_code}' "$F/ok/1000")
    "${ZOP_PYTHON:-python3}" -S -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(1000)))" >"$d/h2want"
    check "h2server answers over HTTP/2 ($out)" test "$out" = "2 200"
    check "h2server sends the /bytes pattern" same_file "$d/h2want" "$d/h2ok"
    curl -s "${cacert[@]}" -o /dev/null "$F/rst-2/100"
    check "h2server resets a stream on request (92)" test $? -eq 92
    curl -s "${cacert[@]}" -o /dev/null "$F/bad-padding/100/sized"
    check "h2server sends a bad padding length on request (18)" test $? -eq 18

    # --- proxies ----------------------------------------------------------
    curl -s -x "$ZOP_TEST_HTTP_PROXY" "$H/echo/via-open" -o "$d/p"
    check "http proxy forwards (Via: 1.1 tinyproxy)" bash -c "head -1 '$d/p' | grep -q '^GET /echo/via-open HTTP/1.1' && grep -q '^Via: 1.1 tinyproxy' '$d/p'"
    check "auth proxy without credentials: 407" test "$(curl -s -o /dev/null -w '%{http_code}' -x "$ZOP_TEST_HTTP_PROXY_AUTH" "$H/echo/via-noauth")" = 407
    check "auth proxy with wrong credentials: refused" test "$(curl -s -o /dev/null -w '%{http_code}' -x "$ZOP_TEST_HTTP_PROXY_AUTH" --proxy-user zopuser:wrong "$H/echo/via-wrong")" != 200
    check "auth proxy with credentials forwards" test "$(curl -s -o /dev/null -w '%{http_code}' -x "$ZOP_TEST_HTTP_PROXY_AUTH" --proxy-user "$ZOP_TEST_PROXY_CRED" "$H/echo/via-auth")" = 200
    check "refused proxy requests never reached the server" test "$(curl -s "$H/_count/via-noauth"):$(curl -s "$H/_count/via-wrong")" = 0:0
    check "CONNECT through the open proxy" test "$(curl -s -x "$ZOP_TEST_HTTP_PROXY" "${cacert[@]}" "$S/nul" | tr -d '\0')" = abc
    check "CONNECT through the auth proxy with credentials" test "$(curl -s -x "$ZOP_TEST_HTTP_PROXY_AUTH" --proxy-user "$ZOP_TEST_PROXY_CRED" "${cacert[@]}" "$S/nul" | tr -d '\0')" = abc
    curl -s -x "$ZOP_TEST_HTTP_PROXY_AUTH" "${cacert[@]}" "$S/nul" >/dev/null
    check "CONNECT through the auth proxy without credentials fails" test $? -ne 0
    check "socks5 open" test "$(curl -s --socks5 "$ZOP_TEST_SOCKS5" "$H/nul" | tr -d '\0')" = abc
    curl -s --socks5 "$ZOP_TEST_SOCKS5_AUTH" "$H/nul" >/dev/null
    check "socks5 auth without credentials fails (97)" test $? -eq 97
    curl -s --socks5 "$ZOP_TEST_SOCKS5_AUTH" --proxy-user zopuser:bad "$H/nul" >/dev/null
    check "socks5 auth with wrong credentials fails (97)" test $? -eq 97
    check "socks5 auth with credentials" test "$(curl -s --socks5 "$ZOP_TEST_SOCKS5_AUTH" --proxy-user "$ZOP_TEST_PROXY_CRED" "$H/nul" | tr -d '\0')" = abc
    check "socks5h to localhost over TLS" test "$(curl -s -x "socks5h://$ZOP_TEST_PROXY_CRED@$ZOP_TEST_SOCKS5_AUTH" "${cacert[@]}" "$S/nul" | tr -d '\0')" = abc

    curl -s "http://127.0.0.1:$ZOP_TEST_DEAD_PORT/" >/dev/null
    check "dead port refuses connections (7)" test $? -eq 7
    check "scratch dir is writable" touch "$ZOP_TEST_TMPDIR/x"

    ((failures == 0))
}

# Passes when the run whose ZOP_TEST_* variables are in file $2 left
# nothing behind: no live process naming its temp dir on its command line
# and none of its ports accepting connections. (Only this run's own servers
# are looked at: other runs may be going on at the same time.)
run_gone() {
    local dir p left=()
    dir=$(sed -n 's/^ZOP_TEST_TMPDIR=//p' "$2")
    dir=${dir%/scratch}
    if [[ -z $dir ]]; then
        bad "$1 (no variables recorded)"
        return
    fi
    for p in $(pgrep -f -- "$dir"); do
        [[ $(ps -o stat= -p "$p" 2>/dev/null) == Z* ]] || left+=("$(ps -o pid=,args= -p "$p")")
    done
    for p in $(sed -n 's/^ZOP_TEST_[A-Z0-9_]*=[a-z0-9.]*:\([0-9][0-9]*\)$/\1/p' "$2"); do
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && left+=("port $p still listening")
    done
    if ((${#left[@]} == 0)) && [[ ! -e $dir ]]; then
        ok "$1"
    else
        bad "$1"
        [[ -e $dir ]] && echo "      $dir still exists"
        printf '      %s\n' "${left[@]}"
    fi
}

# Saves CMD's ZOP_TEST_* variables to "$1", then runs the rest of the words.
readonly record='env | grep "^ZOP_TEST_" >"$1"; shift;'

outer() {
    local ws=$support/with-servers t0 t1 i rc state
    state=$(mktemp -d)

    "$ws" bash -c "$record"' exec "$@"' _ "$state/inner" "$support/selftest.sh" --inner ||
        bad "route checks (see above)"
    run_gone "a normal run leaves nothing behind" "$state/inner"

    "$ws" bash -c 'exit 7'
    check "CMD's exit code is passed on" test $? -eq 7
    check "standard input reaches CMD" test "$(echo piped | "$ws" cat)" = piped
    check "environment complete" "$ws" bash -c '
        for v in HTTP HTTPS CERT NGINX NGINX_ROOT NGINX_H2 H2FRAMES HTTP_PROXY HTTP_PROXY_AUTH SOCKS5 SOCKS5_AUTH PROXY_CRED DEAD_PORT TMPDIR; do
            n=ZOP_TEST_$v; [[ -n ${!n:-} ]] || exit 1; done
        [[ $ZOP_TEST_HTTPS == localhost:* && -s $ZOP_TEST_CERT && $ZOP_TEST_PROXY_CRED == zopuser:zoppass ]]'
    check "proxy variables removed for CMD" env http_proxy=http://127.0.0.1:9 no_proxy=x "$ws" bash -c '[[ -z ${http_proxy:-}${no_proxy:-} ]]'

    # A TERM to with-servers ends CMD and every server at once. A KILL
    # leaves the temp dir (removed here), but CMD and the servers still end.
    local wspid sig
    for sig in TERM KILL; do
        "$ws" bash -c "$record"' echo $$ >"$1"; exec sleep 60' _ "$state/$sig" "$state/$sig.pid" &
        wspid=$!
        for ((i = 0; i < 500; i++)); do [[ -s $state/$sig.pid ]] && break; sleep 0.01; done
        t0=$(date +%s%N)
        kill -"$sig" "$wspid"
        wait "$wspid" 2>/dev/null
        rc=$?
        t1=$(date +%s%N)
        if [[ $sig == TERM ]]; then
            check "TERM: exit 143 within 1 s ($(((t1 - t0) / 1000000)) ms)" \
                test "$rc" -eq 143 -a $(((t1 - t0) / 1000000)) -lt 1000
        else
            sleep 0.5 # the servers end on their own once their parent is gone
            local dir
            dir=$(sed -n 's/^ZOP_TEST_TMPDIR=//p' "$state/KILL")
            [[ -n $dir ]] && rm -rf "${dir%/scratch}"
        fi
        check "$sig: CMD ended" bash -c "! ps -o stat= -p $(cat "$state/$sig.pid") | grep -qv Z"
        run_gone "$sig: nothing left behind" "$state/$sig"
    done

    # Eight parallel runs, each checking that its servers are its own.
    local pids=()
    for i in 1 2 3 4 5 6 7 8; do
        "$ws" bash -c "$record"'
            for j in 1 2 3 4 5; do curl -sf "http://$ZOP_TEST_HTTP/echo/par$1" >/dev/null || exit 1; done
            curl -sf "http://$ZOP_TEST_NGINX/hello.txt" >/dev/null &&
            curl -sf -x "$ZOP_TEST_HTTP_PROXY_AUTH" --proxy-user "$ZOP_TEST_PROXY_CRED" "http://$ZOP_TEST_HTTP/echo/par$1" >/dev/null &&
            curl -sf --socks5 "$ZOP_TEST_SOCKS5_AUTH" --proxy-user "$ZOP_TEST_PROXY_CRED" "http://$ZOP_TEST_HTTP/echo/par$1" >/dev/null &&
            [[ $(curl -s "http://$ZOP_TEST_HTTP/_count/par") == 7 ]]' _ "$state/par$i" "$i" >"$state/par$i.out" 2>&1 &
        pids+=($!)
    done
    rc=0
    for i in "${!pids[@]}"; do wait "${pids[$i]}" || { rc=1; cat "$state/par$((i + 1)).out"; }; done
    check "8 parallel runs, each with its own servers" test "$rc" -eq 0
    for i in 1 2 3 4 5 6 7 8; do run_gone "parallel run $i left nothing behind" "$state/par$i"; done
    rm -rf "$state"

    # Start-up: from launching with-servers until CMD runs.
    local starts=() total
    for i in 1 2 3 4 5; do
        t0=$(date +%s%N)
        t1=$("$ws" date +%s%N)
        starts+=($(((t1 - t0) / 1000000)))
    done
    t0=$(date +%s%N)
    "$ws" true
    total=$((($(date +%s%N) - t0) / 1000000))
    echo "info  start-up until CMD runs: ${starts[*]} ms; a whole run of 'true': $total ms"

    if ((failures == 0)); then echo "all checks passed"; else echo "$failures check(s) failed"; fi
    ((failures == 0))
}

if [[ ${1:-} == --inner ]]; then
    inner
else
    outer
fi
