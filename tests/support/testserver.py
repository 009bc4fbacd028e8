#!/usr/bin/env python3
"""HTTP/1.1 test server for zopHttp's tests, written on raw sockets.

It records every request exactly as it arrived (request line, header lines
and body bytes, byte for byte) and answers by path. Responses are written by
hand so that tests control every byte that goes back to the client.

Routes (the query string is ignored for routing):
  /echo...              200, body = the raw bytes of this request
  /basic-auth/<u>/<p>[/...] 200 "welcome <u>" (storable) for Basic credentials
                        u:p, otherwise 401 with a Basic challenge
  /digest-auth/<u>/<p>[/...] 200 "welcome <u>" for Digest credentials u:p
                        (MD5, qop auth, realm "zop", the server's nonce),
                        otherwise 401 with a Digest challenge
  /set-cookie/<n>/<v>[/...] 200 "set" with Set-Cookie: <n>=<v>; Path=/
                        (a session cookie for the whole host)
  /set-cookies/<p>/<n>[/...] 200 "set" with n (at most 1000) Set-Cookie lines
                        <p>-<i>=<i>; Path=/, i from 0 up, in that order
  /mirror...            200, body = the body bytes of this request exactly
                        (none for a request without a body); for clients
                        that check an answer byte for byte
  /idle-close...        as /echo, then the connection is closed as soon as it
                        has been idle for a millisecond (a client that reuses
                        it meets a connection the server closed)
  /raw/<base64url>      the decoded bytes are the whole response; then close
  /status/<code>        that status, short text body (none for 1xx/204/304)
  /bytes/<n>            n body bytes, byte i = i % 251
  /unsized/<n>          the same bytes without Content-Length, ended by close
  /nul                  body "a\\0b\\0c"
  /gzip-zeros/<n>       n zero bytes compressed: Content-Encoding: gzip,
                        Content-Length the compressed length (about a
                        thousandth of n), made once per n and kept
  /redirect/<n>         302 to /redirect/<n-1> with X-Hop: <n>;
                        at 0: 200 "done" with X-Final: yes
  /moved/<code>/<rest>  that status (a 3xx) with Location: /<rest>, the query kept
  /slow/<ms>[/...]      sleeps ms, then 200 "slow"
  /drip/<n>/<ms>        Content-Length n, then one byte (i % 251) every ms;
                        storable (Cache-Control: max-age=3600, an ETag)
  /cut                  Content-Length 1000, 10 body bytes, then close
  /gone                 reads the request, closes without answering
  /hostile/...          servers that misbehave, each answer storable
                        (Cache-Control: max-age=3600); all but loop end
                        their connection, a stalled one once the client
                        goes (at most HOLD_LIMIT)
    long-line/<n>       a header line of n bytes, then a 2-byte body "ok"
    many-lines/<n>      n header lines, then a 2-byte body "ok"
    stall-after-head    a complete head (Content-Length: 100), then silence
    stall-in-head       half a header block, then silence
    reset/<n>/<sent>    Content-Length n, <sent> pattern bytes, then a reset (RST)
    endless/<size>/<ms> a chunked body that never ends: <size> pattern bytes
                        per chunk, one chunk every <ms> (0: as fast as the
                        client reads)
    loop                302 to itself, the query kept (so a token counts hops)
  /held/<name>/<n>/<k>  200 with n (at most 65536) body bytes of its own: the request target
                        (query included), then the /bytes pattern, cut at n;
                        storable (Cache-Control: max-age=3600). The first k
                        bytes go out at once, the rest once /_release or
                        /_release-all lets the answer go (60 s at most); the
                        answer counts as held (/_held/<name>) from then on
  /resource/<name>      the resource set with /_set/<name> (404 before):
                        200 with its body and header lines, or 304 with its
                        header lines when If-None-Match holds its ETag or
                        If-Modified-Since equals its Last-Modified; a held
                        resource's answer is chosen when the request arrives
                        and sent once /_release lets it go (60 s at most).
                        Methods other than GET and HEAD get the answer set
                        with /_set-write/<name> once there is one
  /flaky/<name>/<n>/<how>[?retry-after=<v>]
                        the first n requests of that name fail, the later ones
                        get 200 with the 64-byte body "flaky" padded with the
                        /bytes pattern (ETag "flaky"; a Range "bytes=<k>-"
                        with If-Range "flaky" gets the 206 of the rest).
                        <how> is a status (that status, a short body, and
                        Retry-After: <v> when the query asks; with size=<s>
                        the body is s bytes of the /bytes pattern), "stall" (a
                        head, then silence until the client goes) or "half"
                        (the 200's head and its first 32 bytes, then silence)
Control routes (never recorded):
  /_set/<name>          POST: the body becomes the resource's body; every
                        request header X-Set-<Name>: <value> becomes a
                        response header line <Name>: <value>; with
                        "X-Hold: 1" its answers are held
  /_set-write/<name>    POST: the answer of /resource/<name> to every method
                        but GET and HEAD from now on (the answer to GET and
                        HEAD stays the one /_set gives): the status
                        "X-Status: <code>" names (200 without one), every
                        X-Set-<Name>: <value> a header line <Name>: <value>,
                        the body its body. "X-Status: none" writes a line
                        that is no HTTP answer and closes (a client meets no
                        status, also on a reused connection, which a close
                        alone would make it try again); "X-Status: cut"
                        sends a 200 head with Content-Length 100 and the
                        body's first 10 bytes, then closes
  /_held/<name>         decimal count of the resource's answers being held
  /_held-peak/<name>    decimal count of the most answers of the name held at
                        once so far (each a request on a connection of its
                        own: a client's concurrency, seen from here)
  /_release/<name>      sends the oldest held answer of the resource: 204,
                        or 404 when none is held
  /_release-all/<name>  sends every held answer of the name: 200, the
                        decimal count released
  /_release-when-held/<name>  as /_release-all, once at least one answer of
                        the name is held (HOLD_LIMIT at most): for a client
                        that runs a held request and this one side by side
  /_log/<token>         raw bytes of the latest recorded request whose
                        request target contains token (404 if none)
  /_count/<token>       decimal count of recorded requests matching token
  /_connections         decimal count of the connections accepted so far
                        whose first request was not a control request

A request is recorded once it has been read completely, before its response
is written, so a test that received an answer can query the log at once.
The token is matched against the whole request target, query included.
With ZOP_TESTSERVER_QUIET=1 in the environment nothing is recorded and no
line per request is logged, so a long run (the soak) keeps a flat memory and
log size; /_log and /_count then find nothing.

Connections are kept alive (HTTP/1.1) unless the request says
"Connection: close" or is HTTP/1.0 without keep-alive. HEAD gets the head
of the GET answer. "Expect: 100-continue" gets "HTTP/1.1 100 Continue"
before the body is read, except on /raw (the raw bytes decide) and /gone.
Request bodies are read by Content-Length or chunked framing; a chunked
body is recorded with its framing and trailer, as it arrived.

Threads: one accept thread per listener, one thread per connection. The only
shared state is the request log, guarded by its own lock.

Usage: testserver.py [--port-file FILE] [--tls CERT KEY] [--dead-port]
Listens on 127.0.0.1 with ephemeral ports, prints "http=PORT" (and
"https=PORT", "dead=PORT") on stdout and writes the same lines to FILE once
every socket listens. --dead-port holds a port that is bound but never
listens, so connecting to it is refused and no other process can take it.
"""

import argparse
import base64
import hashlib
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http import HTTPStatus

HOST = "127.0.0.1"
MAX_LINE = 64 * 1024
MAX_HEAD = 1024 * 1024
IDLE_TIMEOUT = 120.0
HOLD_LIMIT = 60.0
DRAIN_TIMEOUT = 2.0
BLOCK = 64 * 1024

# Repeating pattern of /bytes, /drip and /cut: byte i is i % 251. The buffer
# is long enough that any BLOCK-sized slice can start at any phase.
PATTERN = bytes(range(251)) * (BLOCK // 251 + 2)


def pattern_bytes(offset, size):
    start = offset % 251
    return PATTERN[start:start + size]


class BadRequest(Exception):
    pass


class ClientGone(Exception):
    pass


class RequestLog:
    """Every recorded request as (request target, raw bytes)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def add(self, target, raw):
        with self._lock:
            self._items.append((target, raw))

    def latest(self, token):
        with self._lock:
            for target, raw in reversed(self._items):
                if token in target:
                    return raw
        return None

    def count(self, token):
        with self._lock:
            return sum(1 for target, _ in self._items if token in target)


LOG = RequestLog()

# Long runs turn the request log and the per-request log line off.
QUIET = os.environ.get("ZOP_TESTSERVER_QUIET") == "1"

# name -> (body bytes, [(header name, value)]), set by /_set.
RESOURCES = {}
FLAKY = {}
FLAKY_LOCK = threading.Lock()
FLAKY_BODY = (b"flaky" + bytes(i % 251 for i in range(64)))[:64]
RESOURCES_LOCK = threading.Lock()

# name -> (status text, [(header name, value)], body bytes), set by /_set-write:
# the answer of /resource/<name> to methods other than GET and HEAD.
WRITE_ANSWERS = {}

# name -> [threading.Event], the answers of held resources waiting, oldest first.
HELD = {}
HELD_LOCK = threading.Lock()
# name -> the most answers of it held at once (under HELD_LOCK).
HELD_PEAK = {}


def hold_answer(name, released):
    """Lists an answer as held; call with HELD_LOCK held."""
    waiting = HELD.setdefault(name, [])
    waiting.append(released)
    HELD_PEAK[name] = max(HELD_PEAK.get(name, 0), len(waiting))
HOLD_LIMIT = 60.0

# n -> the gzip bytes of n zero bytes (/gzip-zeros), made at the first request.
GZIP_ZEROS = {}
GZIP_ZEROS_LOCK = threading.Lock()
ZERO_BLOCK = 1024 * 1024


def gzip_zeros(n):
    """A gzip member whose content is n zero bytes. Each megabyte is
    compressed on its own (a full flush forgets the history), so one
    compressed megabyte repeated stands for all of them and even gigabytes
    are made in moments."""
    with GZIP_ZEROS_LOCK:
        found = GZIP_ZEROS.get(n)
        if found is not None:
            return found
        zeros = bytes(ZERO_BLOCK)
        whole, rest = divmod(n, ZERO_BLOCK)
        block = zlib.compressobj(9, zlib.DEFLATED, -15)
        piece = block.compress(zeros) + block.flush(zlib.Z_FULL_FLUSH)
        tail = zlib.compressobj(9, zlib.DEFLATED, -15)
        last = tail.compress(bytes(rest)) + tail.flush(zlib.Z_FINISH)
        crc = 0
        for _ in range(whole):
            crc = zlib.crc32(zeros, crc)
        crc = zlib.crc32(bytes(rest), crc)
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
        found = header + piece * whole + last + struct.pack("<II", crc, n & 0xFFFFFFFF)
        GZIP_ZEROS[n] = found
        return found


# Connections whose first request was not a control request.
CONNECTIONS = [0]
CONNECTIONS_LOCK = threading.Lock()


def log(msg):
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


class Connection:
    """A client socket with a read buffer that keeps bytes of the next request."""

    def __init__(self, sock, scheme):
        self.sock = sock
        self.scheme = scheme
        self.buf = bytearray()
        self.closed = False

    def _fill(self):
        data = self.sock.recv(BLOCK)
        if not data:
            raise ClientGone()
        self.buf += data

    def read_line(self, limit=MAX_LINE):
        while True:
            end = self.buf.find(b"\n")
            if end >= 0:
                line = bytes(self.buf[:end + 1])
                del self.buf[:end + 1]
                return line
            if len(self.buf) > limit:
                raise BadRequest("line too long")
            self._fill()

    def read_exact(self, n):
        out = bytearray()
        while len(out) < n:
            if not self.buf:
                self._fill()
            take = min(n - len(out), len(self.buf))
            out += self.buf[:take]
            del self.buf[:take]
        return bytes(out)

    def send(self, data):
        self.sock.sendall(data)

    def hold(self):
        """Sends nothing more and reads (discarding) until the client closes
        the connection, for at most HOLD_LIMIT seconds."""
        deadline = time.monotonic() + HOLD_LIMIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], deadline - time.monotonic())
            if ready and not self.sock.recv(BLOCK):
                return

    def reset(self):
        """Ends the connection with a reset (RST) instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        self.closed = True

    def close(self):
        """Ends the connection without a reset: shut down our side, then read
        until the client closes (bounded), so bytes still in flight to the
        client are not discarded by an RST for unread input."""
        if self.closed:
            return
        sock = self.sock
        try:
            sock.settimeout(DRAIN_TIMEOUT)
            if isinstance(sock, ssl.SSLSocket):
                try:
                    sock = sock.unwrap()
                except (OSError, ValueError):
                    pass
            sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + DRAIN_TIMEOUT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
                if not ready or not sock.recv(BLOCK):
                    break
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
            if sock is not self.sock:
                self.sock.close()


class Request:
    def __init__(self, method, target, version, headers, head_raw):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # lower-case name -> list of values
        self.head_raw = head_raw
        self.body_raw = b""
        if target.startswith("/"):
            self.path = target.split("?", 1)[0]
        elif "://" in target:  # absolute form, as sent to a proxy
            self.path = urllib.parse.urlsplit(target).path or "/"
        else:
            self.path = target

    def header(self, name):
        values = self.headers.get(name)
        return ",".join(values) if values else None

    def tokens(self, name):
        value = self.header(name) or ""
        return [t.strip().lower() for t in value.split(",") if t.strip()]

    def tokens_raw(self, name):
        """Comma-separated items of the header, letter case kept (ETags)."""
        value = self.header(name) or ""
        return [t.strip() for t in value.split(",") if t.strip()]

    def values(self, name):
        return [v.strip() for v in self.headers.get(name, [])]

    @property
    def raw(self):
        return self.head_raw + self.body_raw

    def wants_close(self):
        conn = self.tokens("connection")
        if "close" in conn:
            return True
        return self.version != "HTTP/1.1" and "keep-alive" not in conn

    def expects_continue(self):
        return self.version == "HTTP/1.1" and (self.header("expect") or "").strip().lower() == "100-continue"

    def has_body(self):
        return "chunked" in self.tokens("transfer-encoding") or self.content_length() > 0

    def content_length(self):
        values = self.headers.get("content-length")
        if not values:
            return 0
        lengths = {v.strip() for v in ",".join(values).split(",")}
        if len(lengths) != 1:
            raise BadRequest("conflicting Content-Length")
        value = lengths.pop()
        if not value.isdigit():
            raise BadRequest("bad Content-Length")
        return int(value)


def read_head(conn):
    """Reads the request line and header lines; None at a clean end of input."""
    raw = bytearray()
    while True:
        try:
            line = conn.read_line()
        except ClientGone:
            if raw:
                raise BadRequest("connection closed inside the header")
            return None
        if line in (b"\r\n", b"\n") and not raw:
            continue  # stray empty lines between requests are allowed
        raw += line
        if len(raw) > MAX_HEAD:
            raise BadRequest("header too long")
        if line in (b"\r\n", b"\n"):
            break
    lines = bytes(raw).decode("latin-1").split("\n")
    parts = lines[0].rstrip("\r").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise BadRequest("bad request line")
    headers = {}
    for line in lines[1:]:
        line = line.rstrip("\r")
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise BadRequest("bad header line")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return Request(parts[0], parts[1], parts[2], headers, bytes(raw))


def read_chunked(conn):
    """Reads a chunked body and returns it as it arrived, framing included."""
    raw = bytearray()
    while True:
        line = conn.read_line()
        raw += line
        size_text = line.split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise BadRequest("bad chunk size")
        if size == 0:
            break
        raw += conn.read_exact(size)
        raw += conn.read_line()
    while True:  # trailer section up to its empty line
        line = conn.read_line()
        raw += line
        if line in (b"\r\n", b"\n"):
            return bytes(raw)


def read_body(conn, req):
    if "chunked" in req.tokens("transfer-encoding"):
        return read_chunked(conn)
    return conn.read_exact(req.content_length())


def reason(code):
    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return "Status %d" % code


def response_head(code, headers, length, close):
    lines = ["HTTP/1.1 %d %s" % (code, reason(code))]
    lines += ["%s: %s" % h for h in headers]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Handler:
    """Answers one request. Each route returns True when the connection must
    end after the answer."""

    def __init__(self, conn, req):
        self.conn = conn
        self.req = req
        self.head_only = req.method == "HEAD"
        self.close = req.wants_close()

    def respond(self, code, body=b"", headers=(), content_type="text/plain"):
        has_body = not (100 <= code < 200 or code in (204, 304))
        hdrs = list(headers)
        if has_body:
            hdrs.insert(0, ("Content-Type", content_type))
        head = response_head(code, hdrs, len(body) if has_body else None, self.close)
        self.conn.send(head if self.head_only or not has_body else head + body)
        return self.close

    def route(self):
        path = self.req.path
        parts = path.split("/")
        if path.startswith("/_log/"):
            raw = LOG.latest(urllib.parse.unquote(path[len("/_log/"):]))
            if raw is None:
                return self.respond(404, b"no such request\n")
            return self.respond(200, raw, content_type="application/octet-stream")
        if path.startswith("/_count/"):
            n = LOG.count(urllib.parse.unquote(path[len("/_count/"):]))
            return self.respond(200, b"%d" % n)
        if path == "/_connections":
            with CONNECTIONS_LOCK:
                n = CONNECTIONS[0]
            return self.respond(200, b"%d" % n)
        if path.startswith("/idle-close"):
            self.respond(200, self.req.raw, content_type="application/octet-stream")
            return "idle-close"
        if path.startswith("/_set/"):
            head = req_headers_with_prefix(self.req, "x-set-")
            hold = (self.req.header("x-hold") or "").strip() == "1"
            with RESOURCES_LOCK:
                RESOURCES[path[len("/_set/"):]] = (self.req.body_raw, head, hold)
            return self.respond(204)
        if path.startswith("/_set-write/"):
            head = req_headers_with_prefix(self.req, "x-set-")
            status = (self.req.header("x-status") or "200").strip()
            if not (status.isdigit() and 100 <= int(status) <= 999) and status not in ("none", "cut"):
                return self.respond(400, b"bad status\n")
            with RESOURCES_LOCK:
                WRITE_ANSWERS[path[len("/_set-write/"):]] = (status, head, self.req.body_raw)
            return self.respond(204)
        if path.startswith("/_held-peak/"):
            with HELD_LOCK:
                n = HELD_PEAK.get(path[len("/_held-peak/"):], 0)
            return self.respond(200, b"%d" % n)
        if path.startswith("/_held/"):
            with HELD_LOCK:
                n = len(HELD.get(path[len("/_held/"):], []))
            return self.respond(200, b"%d" % n)
        if path.startswith("/_release/"):
            with HELD_LOCK:
                waiting = HELD.get(path[len("/_release/"):], [])
                released = waiting.pop(0) if waiting else None
            if released is None:
                return self.respond(404, b"nothing held\n")
            released.set()
            return self.respond(204)
        if path.startswith("/_release-when-held/"):
            name = path[len("/_release-when-held/"):]
            deadline = time.monotonic() + HOLD_LIMIT
            while time.monotonic() < deadline:
                with HELD_LOCK:
                    if HELD.get(name):
                        break
                time.sleep(0.005)
            with HELD_LOCK:
                waiting = HELD.pop(name, [])
            for released in waiting:
                released.set()
            return self.respond(200, b"%d" % len(waiting))
        if path.startswith("/_release-all/"):
            with HELD_LOCK:
                waiting = HELD.pop(path[len("/_release-all/"):], [])
            for released in waiting:
                released.set()
            return self.respond(200, b"%d" % len(waiting))
        if len(parts) == 5 and parts[1] == "held" and parts[3].isdigit() and parts[4].isdigit():
            return self.held(parts[2], int(parts[3]), int(parts[4]))
        if len(parts) == 3 and parts[1] == "resource":
            with RESOURCES_LOCK:
                found = RESOURCES.get(parts[2])
                write = WRITE_ANSWERS.get(parts[2]) if self.req.method not in ("GET", "HEAD") else None
            if write is not None:
                return self.write_answer(*write)
            if found is None:
                return self.respond(404, b"no such resource\n")
            body, head, hold = found
            values = {name.lower(): value for name, value in head}
            etag, modified = values.get("etag"), values.get("last-modified")
            match = (etag is not None and etag in self.req.tokens_raw("if-none-match")) or \
                    (modified is not None and modified in self.req.values("if-modified-since"))
            if hold:
                released = threading.Event()
                with HELD_LOCK:
                    hold_answer(parts[2], released)
                if not released.wait(HOLD_LIMIT):
                    with HELD_LOCK:
                        if released in HELD.get(parts[2], []):
                            HELD[parts[2]].remove(released)
            if match:
                return self.respond(304, b"", headers=head)
            return self.respond(200, body, headers=head, content_type="application/octet-stream")
        if len(parts) >= 4 and parts[1] == "basic-auth":
            expected = "Basic " + base64.b64encode(("%s:%s" % (parts[2], parts[3])).encode()).decode()
            if self.req.header("authorization") != expected:
                return self.respond(401, b"who are you?\n", headers=[("WWW-Authenticate", 'Basic realm="zop"')])
            # Storable, so a test sees that the cache keeps it anyway.
            return self.respond(200, b"welcome " + parts[2].encode() + b"\n",
                                headers=[("Cache-Control", "max-age=3600")])
        if len(parts) >= 4 and parts[1] == "digest-auth":
            if not digest_answers(self.req, parts[2], parts[3]):
                challenge = 'Digest realm="zop", qop="auth", nonce="%s", algorithm=MD5' % DIGEST_NONCE
                return self.respond(401, b"who are you?\n", headers=[("WWW-Authenticate", challenge)])
            return self.respond(200, b"welcome " + parts[2].encode() + b"\n")
        if len(parts) >= 4 and parts[1] == "set-cookies" and parts[3].isdigit():
            cookies = [("Set-Cookie", "%s-%d=%d; Path=/" % (parts[2], i, i)) for i in range(min(int(parts[3]), 1000))]
            return self.respond(200, b"set", headers=cookies)
        if len(parts) >= 4 and parts[1] == "set-cookie":
            return self.respond(200, b"set", headers=[("Set-Cookie", "%s=%s; Path=/" % (parts[2], parts[3]))])
        if len(parts) == 5 and parts[1] == "flaky" and parts[3].isdigit():
            return self.flaky(parts[2], int(parts[3]), parts[4])
        if path.startswith("/echo"):
            return self.respond(200, self.req.raw, content_type="application/octet-stream")
        if path.startswith("/mirror"):
            return self.respond(200, self.req.body_raw, content_type="application/octet-stream")
        if len(parts) >= 3 and parts[1] == "raw":
            return self.raw(parts[2])
        if len(parts) == 3 and parts[1] == "status" and parts[2].isdigit():
            code = int(parts[2])
            if not 100 <= code <= 999:
                return self.respond(400, b"bad status\n")
            if code < 200:
                self.close = True  # an interim status as the only answer
            return self.respond(code, ("%d %s\n" % (code, reason(code))).encode())
        if len(parts) == 3 and parts[1] == "bytes" and parts[2].isdigit():
            return self.stream(200, int(parts[2]))
        if len(parts) == 3 and parts[1] == "unsized" and parts[2].isdigit():
            return self.unsized(int(parts[2]))
        if path == "/nul":
            return self.respond(200, b"a\0b\0c", content_type="application/octet-stream")
        if len(parts) == 3 and parts[1] == "gzip-zeros" and parts[2].isdigit():
            return self.respond(200, gzip_zeros(int(parts[2])), headers=[("Content-Encoding", "gzip")],
                                content_type="application/octet-stream")
        if len(parts) == 3 and parts[1] == "redirect" and parts[2].isdigit():
            n = int(parts[2])
            if n == 0:
                return self.respond(200, b"done", headers=[("X-Final", "yes")])
            return self.respond(302, b"", headers=[("Location", "/redirect/%d" % (n - 1)),
                                                   ("X-Hop", str(n))])
        if len(parts) >= 4 and parts[1] == "moved" and parts[2].isdigit():
            query = self.req.target.partition("?")[2]
            location = "/" + "/".join(parts[3:]) + ("?" + query if query else "")
            return self.respond(int(parts[2]), b"", headers=[("Location", location)])
        if len(parts) >= 3 and parts[1] == "slow" and parts[2].isdigit():
            time.sleep(int(parts[2]) / 1000.0)
            return self.respond(200, b"slow")
        if len(parts) == 4 and parts[1] == "drip" and parts[2].isdigit() and parts[3].isdigit():
            # Storable, so a test can show that an interrupted one is not stored.
            return self.stream(200, int(parts[2]), delay=int(parts[3]) / 1000.0,
                               headers=[("Cache-Control", "max-age=3600"), ("ETag", '"drip"')])
        if path == "/cut":
            self.conn.send(response_head(200, [("Content-Type", "application/octet-stream")], 1000, False))
            if not self.head_only:
                self.conn.send(pattern_bytes(0, 10))
            return True
        if path == "/gone":
            return True
        if len(parts) >= 3 and parts[1] == "hostile":
            return self.hostile(parts[2:])
        return self.respond(404, b"not found\n")

    def write_answer(self, status, head, body):
        """The answer /_set-write chose for a method other than GET and HEAD."""
        if status == "none":
            self.conn.send(b"no answer\r\n\r\n")
            return True
        if status == "cut":
            self.conn.send(response_head(200, head + [("Content-Type", "application/octet-stream")], 100, False) +
                           (body + bytes(10))[:10])
            return True
        code = int(status)
        if code < 200:
            self.close = True  # an interim status as the only answer
        return self.respond(code, body, headers=head, content_type="application/octet-stream")

    def flaky(self, name, failures, how):
        """The /flaky route: fails the first requests of a name, then answers."""
        with FLAKY_LOCK:
            seen = FLAKY.get(name, 0)
            FLAKY[name] = seen + 1
        if seen < failures:
            if how == "stall":
                self.conn.send(response_head(200, [("Content-Type", "text/plain")], 10, False))
                self.conn.hold()
                return True
            if how == "half":
                self.conn.send(response_head(200, [("ETag", '"flaky"')], len(FLAKY_BODY), False) +
                               FLAKY_BODY[:32])
                self.conn.hold()
                return True
            if not how.isdigit():
                return self.respond(400, b"bad failure\n")
            code = int(how)
            headers = []
            body = ("%d flaky\n" % code).encode()
            query = self.req.target.partition("?")[2]
            for pair in query.split("&"):
                key, _, value = pair.partition("=")
                if key == "retry-after":
                    headers.append(("Retry-After", value))
                elif key == "size" and value.isdigit():
                    body = (PATTERN[:251] * (int(value) // 251 + 1))[:int(value)]
            return self.respond(code, body, headers=headers)
        wanted = self.req.header("range")
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-") and \
                self.req.header("if-range") == '"flaky"' and wanted[6:-1].isdigit() and \
                int(wanted[6:-1]) < len(FLAKY_BODY):
            first = int(wanted[6:-1])
            return self.respond(206, FLAKY_BODY[first:], headers=[
                ("ETag", '"flaky"'), ("Content-Range", "bytes %d-%d/%d" % (first, len(FLAKY_BODY) - 1,
                                                                          len(FLAKY_BODY)))],
                content_type="application/octet-stream")
        return self.respond(200, FLAKY_BODY, headers=[("ETag", '"flaky"')], content_type="application/octet-stream")

    def held(self, name, size, first):
        """The /held route: a body unique to the request, its first bytes at
        once and the rest once released."""
        body = (self.req.target.encode("latin-1") + pattern_bytes(0, size))[:size]
        self.conn.send(response_head(200, [("Content-Type", "application/octet-stream"),
                                           ("Cache-Control", "max-age=3600")], size, self.close))
        if self.head_only:
            return self.close
        self.conn.send(body[:first])
        released = threading.Event()
        with HELD_LOCK:
            hold_answer(name, released)
        if not released.wait(HOLD_LIMIT):
            with HELD_LOCK:
                if released in HELD.get(name, []):
                    HELD[name].remove(released)
        self.conn.send(body[first:])
        return self.close

    def hostile(self, args):
        """The /hostile routes; all but loop end the connection."""
        name, numbers = args[0], [int(a) for a in args[1:] if a.isdigit()]
        # Every answer is storable, so a test can show that a failed one is
        # not stored.
        storable = ("Cache-Control", "max-age=3600")
        ok_tail = b"Cache-Control: max-age=3600\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" \
                  b"Connection: close\r\n\r\nok"
        if name == "long-line" and len(numbers) == 1:
            self.conn.send(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * numbers[0] + b"\r\n" + ok_tail)
        elif name == "many-lines" and len(numbers) == 1:
            lines = b"".join(b"X-Line-%d: %d\r\n" % (i, i) for i in range(numbers[0]))
            self.conn.send(b"HTTP/1.1 200 OK\r\n" + lines + ok_tail)
        elif name == "stall-after-head":
            self.conn.send(response_head(200, [("Content-Type", "application/octet-stream"), storable], 100, False))
            self.conn.hold()
        elif name == "stall-in-head":
            self.conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Len")
            self.conn.hold()
        elif name == "reset" and len(numbers) == 2:
            self.conn.send(response_head(200, [("Content-Type", "application/octet-stream"), storable], numbers[0],
                                         False))
            self.send_pattern(0, min(numbers[0], numbers[1]))
            time.sleep(0.05)  # the bytes reach the client before the reset does
            self.conn.reset()
        elif name == "endless" and len(numbers) == 2 and 0 < numbers[0] <= BLOCK:
            self.endless(numbers[0], numbers[1] / 1000.0, storable)
        elif name == "loop":  # the one that keeps its connection
            query = self.req.target.partition("?")[2]
            return self.respond(302, b"", headers=[("Location", self.req.path + ("?" + query if query else ""))])
        else:
            self.close = True
            self.respond(404, b"no such hostile route\n")
        return True

    def endless(self, size, delay, storable):
        """A chunked body whose last chunk never comes; ends when the client
        goes (or after HOLD_LIMIT)."""
        self.conn.send(response_head(200, [("Content-Type", "application/octet-stream"), storable,
                                           ("Transfer-Encoding", "chunked")], None, False))
        deadline = time.monotonic() + HOLD_LIMIT
        sent = 0
        while time.monotonic() < deadline:
            self.conn.send(b"%x\r\n" % size + pattern_bytes(sent, size) + b"\r\n")
            sent += size
            if delay:
                time.sleep(delay)

    def send_pattern(self, offset, length):
        """Pattern bytes offset .. offset + length, in blocks."""
        end = offset + length
        while offset < end:
            size = min(BLOCK, end - offset)
            self.conn.send(pattern_bytes(offset, size))
            offset += size

    def raw(self, encoded):
        text = urllib.parse.unquote(encoded).rstrip("=").replace("+", "-").replace("/", "_")
        try:
            data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        except ValueError:
            return self.respond(400, b"bad base64url\n")
        self.conn.send(data)
        return True

    def unsized(self, length):
        """Pattern body of length bytes, its end marked by closing."""
        self.conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
        sent = 0
        while sent < length and not self.head_only:
            size = min(BLOCK, length - sent)
            self.conn.send(pattern_bytes(sent, size))
            sent += size
        return True

    def stream(self, code, length, delay=0.0, headers=()):
        """Pattern body of length bytes; with a delay, one byte per delay."""
        self.conn.send(response_head(code, [("Content-Type", "application/octet-stream")] + list(headers),
                                     length, self.close))
        if self.head_only:
            return self.close
        sent = 0
        while sent < length:
            size = 1 if delay else min(BLOCK, length - sent)
            if delay:
                time.sleep(delay)
            self.conn.send(pattern_bytes(sent, size))
            sent += size
        return self.close


# The nonce of every Digest challenge (one per server run).
DIGEST_NONCE = base64.b16encode(os.urandom(16)).decode().lower()


def digest_answers(req, user, password):
    """Whether the request's Authorization line answers the Digest challenge
    of /digest-auth for user:password (RFC 7616 with MD5 and qop auth)."""
    line = req.header("authorization") or ""
    if not line.lower().startswith("digest "):
        return False
    fields = {}
    for match in re.finditer(r'([A-Za-z]+)=(?:"([^"]*)"|([^,\s]*))', line[7:]):
        fields[match.group(1).lower()] = match.group(2) if match.group(2) is not None else match.group(3)
    if fields.get("username") != user or fields.get("nonce") != DIGEST_NONCE or fields.get("uri") != req.target:
        return False
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    first = md5("%s:zop:%s" % (user, password))
    second = md5("%s:%s" % (req.method, req.target))
    expected = md5(":".join([first, DIGEST_NONCE, fields.get("nc", ""), fields.get("cnonce", ""),
                             fields.get("qop", ""), second]))
    return fields.get("qop") == "auth" and fields.get("response") == expected


def req_headers_with_prefix(req, prefix):
    """Header lines named prefix + Name, as (Name, value) in the order sent."""
    found = []
    for line in req.head_raw.decode("latin-1").split("\r\n")[1:]:
        name, sep, value = line.partition(":")
        if sep and name.lower().startswith(prefix):
            found.append((name[len(prefix):], value.strip()))
    return found


def is_control(req):
    return req.path.startswith(("/_log/", "/_count/", "/_set/", "/_set-write/", "/_held/", "/_held-peak/",
                                 "/_release/", "/_release-all/", "/_release-when-held/")) or \
        req.path == "/_connections"


def answers_continue(req):
    """Whether an Expect: 100-continue gets its interim response from us.
    /raw decides its interim responses itself and /gone never answers, so
    for those the server does not wait for a body the client holds back."""
    return not (req.path.startswith("/raw/") or req.path == "/gone")


def serve_connection(sock, scheme):
    conn = Connection(sock, scheme)
    try:
        sock.settimeout(IDLE_TIMEOUT)
        if isinstance(sock, ssl.SSLSocket):
            sock.do_handshake()
        first = True
        while True:
            req = read_head(conn)
            if req is None:
                break
            if first and not is_control(req):
                with CONNECTIONS_LOCK:
                    CONNECTIONS[0] += 1
            first = False
            if req.has_body():
                if not req.expects_continue():
                    req.body_raw = read_body(conn, req)
                elif answers_continue(req):
                    conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                    req.body_raw = read_body(conn, req)
            if not QUIET:
                if not is_control(req):
                    LOG.add(req.target, req.raw)
                log("%s %s %s %s" % (scheme, req.method, req.target, req.version))
            ended = Handler(conn, req).route()
            if ended == "idle-close":
                # Closed once idle for a millisecond: a request already on
                # its way is still served.
                if not conn.buf and not select.select([sock], [], [], 0.001)[0]:
                    break
            elif ended:
                break
    except BadRequest as e:
        log("%s bad request: %s" % (scheme, e))
        try:
            conn.send(response_head(400, [("Content-Type", "text/plain")], 12, True) + b"bad request\n")
        except OSError:
            pass
    except (ClientGone, ConnectionError, socket.timeout, ssl.SSLError):
        pass
    except OSError as e:
        log("%s connection error: %s" % (scheme, e))
    finally:
        conn.close()


def listen():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((HOST, 0))
    # A burst of connections (thousands of downloads at once) waits in the
    # queue rather than having its connects retried a second later.
    sock.listen(4096)
    return sock


def accept_loop(listener, scheme, context):
    while True:
        try:
            client, _ = listener.accept()
        except OSError as e:
            log("accept failed: %s" % e)
            time.sleep(0.05)
            continue
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            try:
                client = context.wrap_socket(client, server_side=True, do_handshake_on_connect=False)
            except (OSError, ssl.SSLError) as e:
                log("TLS wrap failed: %s" % e)
                client.close()
                continue
        threading.Thread(target=serve_connection, args=(client, scheme), daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description="HTTP/1.1 test server for zopHttp's tests")
    ap.add_argument("--port-file", help="write the port lines to this file once listening")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="also serve HTTPS on a second port")
    ap.add_argument("--dead-port", action="store_true", help="hold a bound, never listening port")
    args = ap.parse_args()

    listeners = [("http", listen(), None)]
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        context.set_alpn_protocols(["http/1.1"])
        listeners.append(("https", listen(), context))
    lines = ["%s=%d" % (scheme, sock.getsockname()[1]) for scheme, sock, _ in listeners]
    if args.dead_port:
        dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        dead.bind((HOST, 0))
        lines.append("dead=%d" % dead.getsockname()[1])

    for scheme, sock, context in listeners:
        threading.Thread(target=accept_loop, args=(sock, scheme, context), daemon=True).start()
    text = "\n".join(lines) + "\n"
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, args.port_file)
    sys.stdout.write(text)
    sys.stdout.flush()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
