#!/usr/bin/env python3
"""An independent talk sync peer, written from the protocol description alone.

It dials the accepting side under test at 127.0.0.1:PORT once per case and plays a correct
or a broken peer. After each connection the harness writes the exchange's outcome to our
standard input as one line, "ok N" (files received) or "err MESSAGE", which we compare with
the text the protocol prescribes.

Frames: tag (1 byte), length (4 bytes, big-endian), payload. Tags 1 MANIFEST, 2 FILE, 3 END.
FILE payload: path length (2 bytes BE), path (UTF-8), mtime (8 bytes BE), contents.
Manifest text: "{size} {mtime} {path}\\n" per file.
"""
import argparse
import os
import socket
import struct
import sys

MAX_FRAME = 268435456


def frame(tag, payload=b""):
    return struct.pack(">BI", tag, len(payload)) + payload


def file_frame(path, mtime, contents):
    p = path.encode("utf-8") if isinstance(path, str) else path
    return frame(2, struct.pack(">H", len(p)) + p + struct.pack(">Q", mtime) + contents)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def read_frame(sock):
    tag, length = struct.unpack(">BI", recv_exact(sock, 5))
    return tag, recv_exact(sock, length)


def parse_manifest(text):
    entries = {}
    for line in text.decode("utf-8").split("\n"):
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0].isdigit() and parts[1].isdigit():
            entries[parts[2]] = (int(parts[0]), int(parts[1]))
    return entries


def read_files_until_end(sock):
    files = {}
    while True:
        tag, payload = read_frame(sock)
        if tag == 3:
            assert payload == b"", "END frame with a payload"
            return files
        assert tag == 2, "unexpected tag %d from the accepting side" % tag
        (n,) = struct.unpack(">H", payload[:2])
        path = payload[2:2 + n].decode("utf-8")
        (mtime,) = struct.unpack(">Q", payload[2 + n:10 + n])
        files[path] = (mtime, payload[10 + n:])


class Peer:
    def __init__(self, port, root):
        self.port = port
        self.root = root
        self.failures = 0
        self.server_manifest = {}

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=20)

    def outcome(self):
        line = sys.stdin.readline()
        if not line:
            raise RuntimeError("harness closed our input")
        return line.rstrip("\n")

    def check(self, name, want, extra=None):
        got = self.outcome()
        problems = []
        if got != want:
            problems.append("outcome %r, want %r" % (got, want))
        if extra:
            problems.extend(extra())
        if problems:
            self.failures += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)), flush=True)
        else:
            print("PASS %s" % name, flush=True)

    def send_and_close(self, data, read_manifest=False):
        s = self.connect()
        try:
            if read_manifest:
                s.sendall(frame(1))
                tag, _ = read_frame(s)
                assert tag == 1, "accepting side answered tag %d" % tag
            # The accepting side may refuse and hang up before it has read everything.
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
            except OSError:
                pass
        finally:
            s.close()

    def no_stray_files(self):
        bad = []
        for dirpath, _dirs, names in os.walk(self.root):
            for n in names:
                if n.startswith(".") and ".tmp-" in n:
                    bad.append("temporary file %s left" % os.path.join(dirpath, n))
        return bad

    def run(self):
        # The first frame must be a MANIFEST.
        self.send_and_close(file_frame("x", 1, b"data"))
        self.check("file as first frame", "err expected frame 1, got 2")
        self.send_and_close(frame(3))
        self.check("end as first frame", "err expected frame 1, got 3")
        self.send_and_close(struct.pack(">BI", 1, MAX_FRAME + 1))
        self.check("manifest over MAX_FRAME", "err frame exceeds MAX_FRAME")

        # While receiving files only FILE and END are allowed, and FILE must hold its fields.
        self.send_and_close(frame(7), read_manifest=True)
        self.check("unknown tag while receiving", "err unexpected frame 7")
        self.send_and_close(frame(1), read_manifest=True)
        self.check("manifest while receiving", "err unexpected frame 1")
        self.send_and_close(frame(2, b"\x00"), read_manifest=True)
        self.check("FILE payload of one byte", "err malformed FILE frame")
        self.send_and_close(frame(2, struct.pack(">H", 50) + b"short" + b"\x00" * 8),
                            read_manifest=True)
        self.check("FILE path longer than its payload", "err malformed FILE frame")
        self.send_and_close(struct.pack(">BI", 2, MAX_FRAME + 1), read_manifest=True)
        self.check("FILE over MAX_FRAME", "err frame exceeds MAX_FRAME")
        n = len("cut/file.md")
        cut = struct.pack(">BI", 2, 10 + n + 1000) + struct.pack(">H", n) + b"cut/file.md" \
            + struct.pack(">Q", 1) + b"only ten b"
        self.send_and_close(cut, read_manifest=True)
        self.check("connection ends inside FILE contents", "err unexpected end of stream",
                   lambda: self.no_stray_files() + (
                       ["cut/file.md written"] if os.path.exists(
                           os.path.join(self.root, "cut", "file.md")) else []))

        # A well-formed exchange: traversal paths are skipped, one good file is written, and
        # the accepting side sends what we lack.
        s = self.connect()
        s.sendall(frame(1))
        tag, payload = read_frame(s)
        assert tag == 1
        self.server_manifest = parse_manifest(payload)
        for p in ["x/../y", "/etc/tvt-evil", "a\\..\\b", "c:/x", "C:evil", "a//b", "../evil",
                  "a/"]:
            s.sendall(file_frame(p, 5, b"evil"))
        s.sendall(file_frame("peer/good one.md", 5, b"good contents"))
        s.sendall(frame(3))
        sent_back = read_files_until_end(s)
        s.close()

        def good_exchange():
            bad = self.no_stray_files()
            good = os.path.join(self.root, "peer", "good one.md")
            if not os.path.exists(good) or open(good, "rb").read() != b"good contents":
                bad.append("good file not written")
            for p in ["y", "evil", "b", "x", "a"]:
                if os.path.exists(os.path.join(self.root, p)):
                    bad.append("traversal path %s written" % p)
            if os.path.exists(os.path.join(os.path.dirname(self.root), "evil")):
                bad.append("file written outside the root")
            if sorted(sent_back) != sorted(self.server_manifest):
                bad.append("sent back %s, manifest listed %s" % (sorted(sent_back),
                                                                  sorted(self.server_manifest)))
            for path, (size, mtime) in self.server_manifest.items():
                if path in sent_back:
                    got_mtime, contents = sent_back[path]
                    if len(contents) != size or got_mtime != mtime:
                        bad.append("%s sent as %d bytes mtime %d, manifest %d/%d" % (
                            path, len(contents), got_mtime, size, mtime))
            return bad
        self.check("traversal skipped, good file kept", "ok 1", good_exchange)

        # Listing every file the accepting side has, with equal sizes, moves nothing; junk
        # manifest lines are ignored.
        s = self.connect()
        listing = "not a line\n1 2\nx 1 y\n"
        for path, (size, mtime) in self.server_manifest.items():
            listing += "%d %d %s\n" % (size, mtime, path)
        listing += "%d 5 peer/good one.md\n" % len(b"good contents")
        s.sendall(frame(1, listing.encode("utf-8")))
        tag, _ = read_frame(s)
        s.sendall(frame(3))
        nothing = read_files_until_end(s)
        s.close()
        self.check("second exchange moves nothing", "ok 0",
                   lambda: ["files sent: %s" % sorted(nothing)] if nothing else [])
        return self.failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    failures = Peer(args.port, args.root).run()
    print("%d case(s) failed" % failures if failures else "all cases passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
