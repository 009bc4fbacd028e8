#!/usr/bin/env python3
"""HTTP/2 test server for zopHttp's tests, frame by frame, over TLS (ALPN h2).

It answers each request with frames written by hand, so that a test decides
every frame that goes back, including ones a real server never sends. It
reads the client's frames (SETTINGS, PING, WINDOW_UPDATE, HEADERS and
CONTINUATION, RST_STREAM, GOAWAY) and decodes the request's header block
(HPACK, with Huffman strings and the dynamic table) for its :path alone.

Routes (the query string is ignored for routing; <n> is the count of body
bytes, byte i = i % 251 as in testserver.py, sent in DATA frames of up to
16,384 bytes; every answer is a 200 with Cache-Control: max-age=3600 and no
Content-Length unless the path ends in /sized):
  /ok/<n>[/sized]           the body, END_STREAM on its last DATA frame
  /ok-goaway/<n>            as /ok, then GOAWAY (NO_ERROR); the client closes
  /<fault>/<n>[/sized]      the head and the body without END_STREAM (with
                            /sized a Content-Length of n + 1000), a PING
                            answered by the client (so the head and the body
                            reached it before what follows), then the fault:
    bad-padding             a DATA frame whose pad length is longer than its
                            payload (PROTOCOL_ERROR for the whole connection)
    stream-zero             a DATA frame on stream 0 (PROTOCOL_ERROR)
    oversized               a DATA frame longer than SETTINGS_MAX_FRAME_SIZE
                            (FRAME_SIZE_ERROR)
    rst-<code>              RST_STREAM with that error code (0: NO_ERROR);
                            the connection goes on
    goaway-<code>           GOAWAY with that error code naming the stream as
                            processed, then close
After a fault that ends the connection the server reads until the client
closes (at most HOLD_LIMIT seconds). Any other path gets a 404 with END_STREAM.

Threads: one accept thread, one thread per connection, which serves its
requests one after the other; nothing is shared between connections.

Usage: h2server.py --tls CERT KEY [--port-file FILE]
Listens on 127.0.0.1 with an ephemeral port, prints "h2=PORT" on stdout and
writes the same line to FILE once the socket listens. TLS 1.2 at most: Wine's
Schannel offers nothing newer.
"""

import argparse
import os
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
IDLE_TIMEOUT = 120.0
HOLD_LIMIT = 30.0
MAX_FRAME = 16384
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Frame types and flags (RFC 9113, section 6).
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
NO_ERROR = 0

PATTERN = bytes(range(251)) * (MAX_FRAME // 251 + 2)


def pattern_bytes(offset, size):
    start = offset % 251
    return PATTERN[start:start + size]


def log(msg):
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


# --- HPACK (RFC 7541), decoding only --------------------------------------

STATIC_TABLE = [
    (":authority", ""), (":method", "GET"), (":method", "POST"), (":path", "/"), (":path", "/index.html"),
    (":scheme", "http"), (":scheme", "https"), (":status", "200"), (":status", "204"), (":status", "206"),
    (":status", "304"), (":status", "400"), (":status", "404"), (":status", "500"), ("accept-charset", ""),
    ("accept-encoding", "gzip, deflate"), ("accept-language", ""), ("accept-ranges", ""), ("accept", ""),
    ("access-control-allow-origin", ""), ("age", ""), ("allow", ""), ("authorization", ""),
    ("cache-control", ""), ("content-disposition", ""), ("content-encoding", ""), ("content-language", ""),
    ("content-length", ""), ("content-location", ""), ("content-range", ""), ("content-type", ""),
    ("cookie", ""), ("date", ""), ("etag", ""), ("expect", ""), ("expires", ""), ("from", ""), ("host", ""),
    ("if-match", ""), ("if-modified-since", ""), ("if-none-match", ""), ("if-range", ""),
    ("if-unmodified-since", ""), ("last-modified", ""), ("link", ""), ("location", ""), ("max-forwards", ""),
    ("proxy-authenticate", ""), ("proxy-authorization", ""), ("range", ""), ("referer", ""), ("refresh", ""),
    ("retry-after", ""), ("server", ""), ("set-cookie", ""), ("strict-transport-security", ""),
    ("transfer-encoding", ""), ("user-agent", ""), ("vary", ""), ("via", ""), ("www-authenticate", ""),
]

# The length in bits of each symbol's Huffman code (Appendix B; symbol 256 is
# EOS). The code is canonical: codes follow in order of length, then symbol,
# so the lengths alone give every code.
HUFFMAN_LENGTHS = [
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
]


def huffman_codes():
    """(length, code) -> symbol, built from the canonical lengths."""
    codes = {}
    code, previous = -1, 0
    for symbol in sorted(range(257), key=lambda s: (HUFFMAN_LENGTHS[s], s)):
        length = HUFFMAN_LENGTHS[symbol]
        code = (code + 1) << (length - previous)
        previous = length
        codes[(length, code)] = symbol
    return codes


HUFFMAN = huffman_codes()


class HpackError(Exception):
    pass


def huffman_decode(data):
    out = bytearray()
    code = length = 0
    for byte in data:
        for bit in range(7, -1, -1):
            code = (code << 1) | ((byte >> bit) & 1)
            length += 1
            symbol = HUFFMAN.get((length, code))
            if symbol is not None:
                if symbol == 256:
                    raise HpackError("EOS in a string")
                out.append(symbol)
                code = length = 0
            elif length > 30:
                raise HpackError("bad Huffman code")
    # What is left is padding: at most 7 bits, all ones.
    if length > 7 or code != (1 << length) - 1:
        raise HpackError("bad Huffman padding")
    return bytes(out)


class HpackDecoder:
    """One connection's decoding state: its dynamic table."""

    def __init__(self):
        self.dynamic = []  # newest first
        self.max_size = 4096

    def _size(self):
        return sum(len(n) + len(v) + 32 for n, v in self.dynamic)

    def _evict(self):
        while self.dynamic and self._size() > self.max_size:
            self.dynamic.pop()

    def _entry(self, index):
        if 1 <= index <= len(STATIC_TABLE):
            return STATIC_TABLE[index - 1]
        index -= len(STATIC_TABLE) + 1
        if 0 <= index < len(self.dynamic):
            return self.dynamic[index]
        raise HpackError("index out of range")

    @staticmethod
    def _integer(block, pos, prefix):
        mask = (1 << prefix) - 1
        value = block[pos] & mask
        pos += 1
        if value < mask:
            return value, pos
        shift = 0
        while True:
            byte = block[pos]
            pos += 1
            value += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, pos

    def _string(self, block, pos):
        huffman = block[pos] & 0x80
        length, pos = self._integer(block, pos, 7)
        raw = bytes(block[pos:pos + length])
        if len(raw) != length:
            raise HpackError("string past the block")
        pos += length
        return (huffman_decode(raw) if huffman else raw).decode("latin-1"), pos

    def decode(self, block):
        headers = []
        pos = 0
        try:
            while pos < len(block):
                byte = block[pos]
                if byte & 0x80:  # indexed field
                    index, pos = self._integer(block, pos, 7)
                    headers.append(self._entry(index))
                    continue
                if byte & 0xE0 == 0x20:  # dynamic table size update
                    self.max_size, pos = self._integer(block, pos, 5)
                    self._evict()
                    continue
                indexing = byte & 0xC0 == 0x40
                index, pos = self._integer(block, pos, 6 if indexing else 4)
                name = self._entry(index)[0] if index else None
                if name is None:
                    name, pos = self._string(block, pos)
                value, pos = self._string(block, pos)
                headers.append((name, value))
                if indexing:
                    self.dynamic.insert(0, (name, value))
                    self._evict()
        except IndexError:
            raise HpackError("block ends inside a field")
        return headers


def literal_field(name, value):
    """A field literal without indexing, with a new name, no Huffman; names
    and values here are short (under 127 bytes)."""
    name, value = name.encode("latin-1"), value.encode("latin-1")
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


# --- frames ----------------------------------------------------------------


def frame(kind, flags, stream, payload, length=None):
    size = len(payload) if length is None else length
    return struct.pack(">I", size)[1:] + bytes([kind, flags]) + struct.pack(">I", stream & 0x7FFFFFFF) + payload


class ClientGone(Exception):
    pass


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.hpack = HpackDecoder()
        self.ping_acked = set()
        self.goaway = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ClientGone()
        self.buf += data

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_frame(self):
        head = self.read_exact(9)
        length = int.from_bytes(head[:3], "big")
        kind, flags = head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        return kind, flags, stream, self.read_exact(length)

    def send(self, data):
        self.sock.sendall(data)

    def next_request(self):
        """Reads frames until a request's header block is complete, answering
        SETTINGS and PING; (stream, headers), or None once the client sent
        GOAWAY."""
        block, stream = bytearray(), None
        while True:
            kind, flags, sid, payload = self.read_frame()
            if kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0, b""))
            elif kind == PING:
                if flags & ACK:
                    self.ping_acked.add(payload)
                else:
                    self.send(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                self.goaway = True
                return None
            elif kind in (HEADERS, CONTINUATION):
                if kind == HEADERS:
                    stream, pos, end = sid, 0, len(payload)
                    if flags & PADDED:
                        pos, end = 1, len(payload) - payload[0]
                    if flags & PRIORITY_FLAG:
                        pos += 5
                    block += payload[pos:end]
                else:
                    block += payload
                if flags & END_HEADERS:
                    return stream, self.hpack.decode(bytes(block))
            # DATA of a request body, WINDOW_UPDATE, PRIORITY, RST_STREAM: nothing to do.

    def ping_round_trip(self, opaque):
        """Sends a PING and reads frames until the client acknowledges it."""
        self.send(frame(PING, 0, 0, opaque))
        while opaque not in self.ping_acked:
            kind, flags, _, payload = self.read_frame()
            if kind == PING and flags & ACK:
                self.ping_acked.add(payload)
            elif kind == PING:
                self.send(frame(PING, ACK, 0, payload))
            elif kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0, b""))
            elif kind == GOAWAY:
                raise ClientGone()

    def drain_until_closed(self):
        """Reads and discards until the client closes (HOLD_LIMIT at most)."""
        self.sock.settimeout(HOLD_LIMIT)
        try:
            while True:
                self.read_frame()
        except (ClientGone, OSError, ssl.SSLError):
            pass


def head(stream, length, end_stream=False):
    fields = literal_field(":status", "200") + literal_field("content-type", "application/octet-stream") + \
        literal_field("cache-control", "max-age=3600")
    if length is not None:
        fields += literal_field("content-length", str(length))
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, fields)


def body(stream, size, end_stream):
    out = bytearray()
    offset = 0
    while offset < size:
        piece = min(MAX_FRAME, size - offset)
        last = offset + piece == size
        out += frame(DATA, END_STREAM if (end_stream and last) else 0, stream, pattern_bytes(offset, piece))
        offset += piece
    if end_stream and size == 0:
        out += frame(DATA, END_STREAM, stream, b"")
    return bytes(out)


def not_found(stream):
    fields = literal_field(":status", "404") + literal_field("content-length", "0")
    return frame(HEADERS, END_HEADERS | END_STREAM, stream, fields)


def answer(conn, stream, path):
    """Sends the answer of `path`; True when the connection is over."""
    parts = path.split("?", 1)[0].strip("/").split("/")
    together = parts[-1] == "together"
    if together:
        parts = parts[:-1]
    sized = parts[-1] == "sized"
    if sized:
        parts = parts[:-1]
    if len(parts) != 2 or not parts[1].isdigit():
        conn.send(not_found(stream))
        return False
    kind, size = parts[0], int(parts[1])
    if kind in ("ok", "ok-goaway"):
        conn.send(head(stream, size if sized else None) + body(stream, size, True))
        if kind == "ok":
            return False
        conn.send(frame(GOAWAY, 0, 0, struct.pack(">II", stream, NO_ERROR)))
        # The client has its whole answer and closes: waiting for that keeps
        # our close from racing its last read.
        conn.drain_until_closed()
        return True
    if kind in ("bad-padding", "stream-zero", "oversized"):
        fault = None
    elif kind.startswith("rst-") and kind[4:].isdigit():
        fault = frame(RST_STREAM, 0, stream, struct.pack(">I", int(kind[4:])))
    elif kind.startswith("goaway-") and kind[7:].isdigit():
        fault = frame(GOAWAY, 0, 0, struct.pack(">II", stream, int(kind[7:])))
    else:
        conn.send(not_found(stream))
        return False
    if kind == "bad-padding":
        # Pad length 200 in a frame of 5 bytes.
        fault = frame(DATA, PADDED, stream, bytes([200]) + b"abcd")
    elif kind == "stream-zero":
        fault = frame(DATA, 0, 0, b"abcd")
    elif kind == "oversized":
        fault = frame(DATA, 0, stream, pattern_bytes(0, MAX_FRAME + 1))
    start = head(stream, size + 1000 if sized else None) + body(stream, size, False)
    if together:
        conn.send(start + fault)
    else:
        conn.send(start)
        conn.ping_round_trip(struct.pack(">Q", stream))
        conn.send(fault)
    if kind.startswith("rst-"):
        return False
    if kind.startswith("goaway-"):
        return True
    conn.drain_until_closed()
    return True


def serve_connection(sock):
    conn = Connection(sock)
    try:
        sock.settimeout(IDLE_TIMEOUT)
        sock.do_handshake()
        if sock.selected_alpn_protocol() != "h2":
            log("the client did not choose h2")
            return
        if conn.read_exact(len(PREFACE)) != PREFACE:
            log("no connection preface")
            return
        conn.send(frame(SETTINGS, 0, 0, b""))
        while True:
            request = conn.next_request()
            if request is None:
                break
            stream, headers = request
            path = dict(headers).get(":path", "")
            log("h2 stream %d %s" % (stream, path))
            if answer(conn, stream, path):
                break
    except HpackError as e:
        log("bad header block: %s" % e)
    except (ClientGone, ConnectionError, socket.timeout, ssl.SSLError):
        pass
    except OSError as e:
        log("connection error: %s" % e)
    finally:
        close(sock)


def close(sock):
    """Ends the connection in order: TLS's close_notify (waiting a moment for
    the client's), our side of TCP shut, then what the client still sends
    read and dropped until it closes (HOLD_LIMIT at most), so that neither a
    cut TLS stream nor an RST for unread bytes reaches the client."""
    raw = sock
    try:
        sock.settimeout(1.0)
        raw = sock.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass
    try:
        socket.socket.shutdown(raw, socket.SHUT_WR)
        raw.settimeout(HOLD_LIMIT)
        while socket.socket.recv(raw, 65536):
            pass
    except OSError:
        pass
    try:
        raw.close()
    except OSError:
        pass


def accept_loop(listener, context):
    while True:
        try:
            client, _ = listener.accept()
        except OSError as e:
            log("accept failed: %s" % e)
            time.sleep(0.05)
            continue
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            client = context.wrap_socket(client, server_side=True, do_handshake_on_connect=False)
        except (OSError, ssl.SSLError) as e:
            log("TLS wrap failed: %s" % e)
            client.close()
            continue
        threading.Thread(target=serve_connection, args=(client,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description="HTTP/2 frame-by-frame test server for zopHttp's tests")
    ap.add_argument("--port-file", help="write the port line to this file once listening")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), required=True, help="certificate and key")
    args = ap.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls[0], args.tls[1])
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((HOST, 0))
    listener.listen(256)
    threading.Thread(target=accept_loop, args=(listener, context), daemon=True).start()
    text = "h2=%d\n" % listener.getsockname()[1]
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
