#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that puts a server on loopback far away.

Every chunk of bytes is held for half the round trip in each direction, so
a request and its answer cost one whole round trip (--rtt-ms, 50 by default:
a server "50 ms away" is 50 ms there and back), and a TLS handshake costs the
round trips it costs over a real distance. The connect itself returns at once
on loopback; to make up for the TCP handshake that skips, the first bytes a
client sends reach the server no sooner than one and a half round trips after
it connected, as they would over the distance. Chunks keep their order, and
bandwidth is not limited.

    delay_proxy.py [--rtt-ms 50] [--port 0] [--port-file FILE]
                   [--stats FILE] UPSTREAM_PORT

--stats keeps a JSON file up to date with the connections made, the
protocols clients offered in their TLS ClientHello (ALPN; "h2" for HTTP/2)
and the bytes carried each way.
"""

import argparse
import asyncio
import collections
import json
import os
import sys

from announce import announce_and_serve


def alpn_offered(hello):
    """The ALPN protocols of a TLS ClientHello record, "" when it names
    none, "not TLS" when the bytes are not a ClientHello, None when more
    bytes are needed."""
    if len(hello) < 5:
        return None
    if hello[0] != 0x16:
        return "not TLS"
    end = 5 + int.from_bytes(hello[3:5], "big")
    if len(hello) < end:
        return None
    try:
        p = 5
        if hello[p] != 0x01:
            return "not TLS"
        p += 4 + 2 + 32  # handshake head, version, random
        p += 1 + hello[p]  # session id
        p += 2 + int.from_bytes(hello[p:p + 2], "big")  # cipher suites
        p += 1 + hello[p]  # compression methods
        ext_end = min(end, p + 2 + int.from_bytes(hello[p:p + 2], "big"))
        p += 2
        while p + 4 <= ext_end:
            kind = int.from_bytes(hello[p:p + 2], "big")
            size = int.from_bytes(hello[p + 2:p + 4], "big")
            if kind == 16:  # application_layer_protocol_negotiation
                q, names = p + 6, []
                while q < p + 4 + size:
                    names.append(hello[q + 1:q + 1 + hello[q]].decode("ascii", "replace"))
                    q += 1 + hello[q]
                return ",".join(names)
            p += 4 + size
        return ""
    except IndexError:
        return "not TLS"


class Stats:
    def __init__(self, path):
        self.path = path
        self.connections = 0
        self.open = 0
        self.alpn = collections.Counter()
        self.bytes_up = 0
        self.bytes_down = 0

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"connections": self.connections, "open": self.open,
                       "alpn": dict(self.alpn), "bytes_up": self.bytes_up,
                       "bytes_down": self.bytes_down}, f)
        os.replace(tmp, self.path)


class Pipe:
    """Bytes from one socket to the other, each chunk written when due.
    A None chunk stands for the end of the stream."""

    def __init__(self, loop, delay, not_before=0.0, on_end=None):
        self.loop, self.delay, self.not_before = loop, delay, not_before
        self.on_end = on_end
        self.queue = collections.deque()
        self.timer = None
        self.dest = None      # the transport written to, once there is one
        self.source_gone = False
        self.end_pushed = False
        self.ended = False

    def push(self, data):
        if self.end_pushed:
            return
        self.end_pushed = data is None
        due = max(self.loop.time() + self.delay, self.not_before)
        self.queue.append((due, data))
        self.arm()

    def attach(self, dest):
        self.dest = dest
        self.arm()

    def arm(self):
        if self.timer is None and self.queue and self.dest is not None:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if self.dest.is_closing():
                self.queue.clear()
                self.ended = True
                if self.on_end:
                    self.on_end()
                return
            if data is not None:
                self.dest.write(data)
                continue
            self.ended = True
            if self.source_gone or not self.dest.can_write_eof():
                self.dest.close()
            else:
                self.dest.write_eof()
            if self.on_end:
                self.on_end()
            return
        self.arm()

    def stop(self):
        self.queue.clear()
        if self.timer:
            self.timer.cancel()
            self.timer = None


class Side(asyncio.Protocol):
    """One of the two sockets of a proxied connection."""

    def __init__(self, link, is_client):
        self.link, self.is_client = link, is_client
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        if self.is_client:
            self.link.client_made(self)

    def data_received(self, data):
        self.link.received(self, data)

    def eof_received(self):
        self.link.ended(self)
        return True  # half open: the other way may still carry an answer

    def connection_lost(self, exc):
        self.link.lost(self, exc)

    def pause_writing(self):
        other = self.link.other(self)
        if other and other.transport:
            other.transport.pause_reading()

    def resume_writing(self):
        other = self.link.other(self)
        if other and other.transport and not other.transport.is_closing():
            other.transport.resume_reading()


class Link:
    """A client connection and the one to the server it is carried to."""

    def __init__(self, loop, upstream_port, rtt, stats):
        self.loop, self.port, self.stats = loop, upstream_port, stats
        self.client = Side(self, True)
        self.server = None
        connected = loop.time()
        self.up = Pipe(loop, rtt / 2, connected + rtt * 1.5, self.check_done)
        self.down = Pipe(loop, rtt / 2, 0.0, self.check_done)
        self.hello = bytearray()
        self.alpn_known = False
        self.closed = False

    def check_done(self):
        # Both ways have ended: nothing more can pass, so both sockets close.
        if self.up.ended and self.down.ended:
            for side in (self.client, self.server):
                if side and side.transport and not side.transport.is_closing():
                    side.transport.close()

    def other(self, side):
        return self.server if side is self.client else self.client

    def client_made(self, side):
        self.stats.connections += 1
        self.stats.open += 1
        self.stats.save()
        self.down.attach(side.transport)
        self.loop.create_task(self.connect())

    async def connect(self):
        try:
            _, server = await self.loop.create_connection(
                lambda: Side(self, False), "127.0.0.1", self.port)
        except OSError:
            self.client.transport.abort()
            return
        self.server = server
        if self.closed:
            server.transport.abort()
            return
        self.up.attach(server.transport)

    def received(self, side, data):
        if side is self.client:
            self.stats.bytes_up += len(data)
            if not self.alpn_known:
                self.hello += data
                offered = alpn_offered(self.hello)
                if offered is not None or len(self.hello) > 1 << 16:
                    self.alpn_known = True
                    self.stats.alpn[offered if offered else "none"] += 1
                    self.hello = bytearray()
            self.up.push(bytes(data))
        else:
            self.stats.bytes_down += len(data)
            self.down.push(bytes(data))

    def ended(self, side):
        (self.up if side is self.client else self.down).push(None)

    def lost(self, side, exc):
        pipe = self.up if side is self.client else self.down
        back = self.down if side is self.client else self.up
        if exc is not None:
            # Reset: drop what is held both ways and reset the other side.
            self.up.stop()
            self.down.stop()
            other = self.other(side)
            if other and other.transport:
                other.transport.abort()
        else:
            pipe.source_gone = True
            pipe.push(None)
            # Nothing more can reach the side that went.
            back.stop()
            back.ended = True
            self.check_done()
        if side is self.client and not self.closed:
            self.closed = True
            self.stats.open -= 1
            self.stats.save()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--stats")
    parser.add_argument("upstream_port", type=int)
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    stats = Stats(args.stats)
    stats.save()
    rtt = args.rtt_ms / 1000.0
    server = await loop.create_server(lambda: Link(loop, args.upstream_port, rtt, stats).client,
                                      "127.0.0.1", args.port, backlog=1024, reuse_address=True)
    await announce_and_serve(
        server, args.port_file,
        lambda port: f"127.0.0.1:{port} -> 127.0.0.1:{args.upstream_port}, {args.rtt_ms:g} ms round trip")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
