#!/usr/bin/env python3
"""A static HTTP/1.1 server for the benchmark that answers every request late.

Serves a reputation tree from disk on 127.0.0.1 the way a far-away server
would look to the scanner: each answer leaves DELAY ms after its request came
in. Waits are timers on one event loop, so a slow answer on one connection holds up
no other connection, and pipelined requests on one connection are each
delayed from their own arrival and answered in the order they came.

    delay_server.py [--delay-ms 20] [--port 0] [--port-file FILE] TREE

Answers: 200 with the file, 404 (an HTML page beginning "<!") for anything
else under the tree, 400 for a request it cannot read, 405 for a method other
than GET or HEAD, 505 for anything but HTTP/1.1 (no upgrades, no HTTP/2).
Connections stay open until the client closes them or asks to.
"""

import argparse
import asyncio
import collections
import os
import stat
import sys
import urllib.parse

from announce import announce_and_serve

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024
NOT_FOUND = b"<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n"
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           413: "Content Too Large", 501: "Not Implemented", 505: "HTTP Version Not Supported"}


class BadRequest(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def answer(status, body, head_only=False, close=False, content_type="text/html"):
    lines = [f"HTTP/1.1 {status} {REASONS[status]}",
             f"Content-Type: {content_type}",
             f"Content-Length: {len(body)}"]
    if close:
        lines.append("Connection: close")
    else:
        lines.append("Connection: keep-alive")
    if status == 405:
        lines.append("Allow: GET, HEAD")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")
    return head if head_only else head + body


class Tree:
    """The files of a tree, read from disk for every request. Paths with
    "." or ".." segments or a NUL are refused, so nothing outside the tree
    is reached (the trees served here hold no symbolic links)."""

    def __init__(self, root):
        self.root = os.open(root, os.O_RDONLY | os.O_DIRECTORY)

    def read(self, target):
        """The bytes of the file a request target names, or None."""
        path = target.split("?", 1)[0]
        if not path.startswith("/"):
            return None
        if "%" in path:
            try:
                path = urllib.parse.unquote(path, errors="strict")
            except UnicodeDecodeError:
                return None
        parts = [p for p in path.split("/") if p]
        if not parts or any(p in (".", "..") or "\0" in p for p in parts):
            return None
        try:
            fd = os.open("/".join(parts), os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW,
                         dir_fd=self.root)
        except (OSError, ValueError):
            return None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)
        except OSError:
            return None
        finally:
            os.close(fd)


def parse_head(head):
    """(method, target, close, body length) of one request head."""
    lines = head.decode("latin-1").split("\r\n")
    words = lines[0].split(" ")
    if len(words) != 3:
        raise BadRequest(400)
    method, target, version = words
    if version != "HTTP/1.1":
        raise BadRequest(505 if version.startswith("HTTP/") else 400)
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise BadRequest(400)
        headers.setdefault(name.lower(), []).append(value.strip())
    if "host" not in headers:
        raise BadRequest(400)
    if "transfer-encoding" in headers:
        raise BadRequest(501)
    length = headers.get("content-length", ["0"])
    if len(set(length)) != 1 or not length[0].isdigit():
        raise BadRequest(400)
    if int(length[0]) > MAX_BODY:
        raise BadRequest(413)
    close = any("close" in [t.strip() for t in v.lower().split(",")]
                for v in headers.get("connection", []))
    return method, target, close, int(length[0])


class Connection(asyncio.Protocol):
    """One client. Requests are parsed as they arrive; each answer is made
    then and queued with the time it is due, and the queue is written out
    in order as the answers fall due."""

    def __init__(self, tree, delay):
        self.tree, self.delay = tree, delay
        self.loop = asyncio.get_running_loop()
        self.buffer = bytearray()
        self.skip = 0          # body bytes of the current request still to drop
        self.queue = collections.deque()   # (due, bytes, close after)
        self.timer = None
        self.done = False      # no further requests are read

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        self.done = True
        self.queue.clear()
        if self.timer:
            self.timer.cancel()

    def pause_writing(self):
        self.transport.pause_reading()

    def resume_writing(self):
        if not self.done:
            self.transport.resume_reading()

    def data_received(self, data):
        if self.done:
            return
        self.buffer += data
        now = self.loop.time()
        while not self.done:
            if self.skip:
                dropped = min(self.skip, len(self.buffer))
                del self.buffer[:dropped]
                self.skip -= dropped
                if self.skip:
                    break
            # Blank lines before a request line are allowed.
            while self.buffer[:2] == b"\r\n":
                del self.buffer[:2]
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self.enqueue(now, answer(400, b"<!DOCTYPE html>\n", close=True), True)
                break
            if end > MAX_HEAD:
                self.enqueue(now, answer(400, b"<!DOCTYPE html>\n", close=True), True)
                break
            head = bytes(self.buffer[:end])
            del self.buffer[:end + 4]
            try:
                method, target, close, self.skip = parse_head(head)
            except BadRequest as e:
                self.enqueue(now, answer(e.status, b"<!DOCTYPE html>\n", close=True), True)
                break
            if method not in ("GET", "HEAD"):
                data = answer(405, b"<!DOCTYPE html>\n", close=close)
            else:
                body = self.tree.read(target)
                if body is None:
                    data = answer(404, NOT_FOUND, method == "HEAD", close)
                else:
                    data = answer(200, body, method == "HEAD", close, "text/plain")
            self.enqueue(now, data, close)

    def eof_received(self):
        # The client sent all it will; answer what is queued, then close.
        self.done = True
        if not self.queue:
            return False
        self.queue[-1] = self.queue[-1][:2] + (True,)
        return True

    def enqueue(self, arrived, data, close):
        if close:
            self.done = True
            self.transport.pause_reading()
        self.queue.append((arrived + self.delay, data, close))
        if self.timer is None:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data, close = self.queue.popleft()
            self.transport.write(data)
            if close:
                self.queue.clear()
                self.transport.close()
                return
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("tree")
    args = parser.parse_args()
    if not os.path.isdir(args.tree):
        sys.exit(f"not a folder: {args.tree}")
    tree, delay = Tree(args.tree), args.delay_ms / 1000.0

    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(tree, delay), "127.0.0.1", args.port,
                                      backlog=1024, reuse_address=True)
    await announce_and_serve(
        server, args.port_file,
        lambda port: f"serving {args.tree} on http://127.0.0.1:{port}/ with {args.delay_ms:g} ms per answer")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
