"""Redis for the Python tests: the servers that scripts/services.sh started
(TAVREL_TEST_REDIS_* variables), servers of a test's own, a small raw client
to look at what an index stored, and the hash names an index uses.

Without the shared servers a test skips, unless the test command runs it
(TAVREL_REQUIRE_SERVICES=1): then it fails."""
import hashlib
import hmac
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import uuid

import pytest

NO_REDIS = "no Redis test server: run through scripts/test.sh, which starts one (TAVREL_TEST_REDIS_PORT is unset)"
KINDS = {"index": 0, "config": 1, "items": 2, "data": 3}


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:12]}"


class Servers:
    """The shared plain and TLS servers and the test certificates."""

    def __init__(self):
        env = os.environ
        self.port = int(env["TAVREL_TEST_REDIS_PORT"])
        self.tls_port = int(env["TAVREL_TEST_REDIS_TLS_PORT"])
        self.ca = env["TAVREL_TEST_REDIS_CA"]
        self.client_cert = env["TAVREL_TEST_REDIS_CLIENT_CERT"]
        self.client_key = env["TAVREL_TEST_REDIS_CLIENT_KEY"]
        self.binary = env.get("TAVREL_TEST_REDIS_SERVER") or "redis-server"

    def connection_string(self, tls, db=0):
        if not tls:
            return f"host:127.0.0.1,port:{self.port},db:{db}"
        return (f"host:localhost,port:{self.tls_port},db:{db},ssl:true,ca_cert:{self.ca},"
                f"cert:{self.client_cert},key:{self.client_key}")

    def raw(self, tls, db=0):
        if not tls:
            return RawRedis("127.0.0.1", self.port, db)
        context = ssl.create_default_context(cafile=self.ca)
        context.load_cert_chain(self.client_cert, self.client_key)
        return RawRedis("localhost", self.tls_port, db, context)


def shared_servers():
    if not os.environ.get("TAVREL_TEST_REDIS_PORT"):
        if os.environ.get("TAVREL_REQUIRE_SERVICES") == "1":
            pytest.fail(NO_REDIS)
        pytest.skip(NO_REDIS)
    return Servers()


class RedisError(Exception):
    pass


class RawRedis:
    """A minimal blocking client: commands out, parsed replies back (bytes,
    int, list, None); an error reply raises RedisError."""

    def __init__(self, host, port, db=0, tls_context=None):
        sock = socket.create_connection((host, port), timeout=10)
        self.sock = tls_context.wrap_socket(sock, server_hostname=host) if tls_context else sock
        self.buffer = b""
        self.command("SELECT", str(db))

    def close(self):
        self.sock.close()

    def command(self, *args):
        parts = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(parts))
        return self._reply()

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed the connection")
        self.buffer += chunk

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buffer) < n + 2:
                self._fill()
            data, self.buffer = self.buffer[:n], self.buffer[n + 2:]
            return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise ConnectionError(f"unexpected reply {line!r}")


def partition_hashes(name, key):
    """Redis key of each store's partition hash: the index hash (first 8 bytes
    of HMAC-SHA3-256 of the name under the key, big-endian) plus the store's
    kind, as 8 little-endian bytes."""
    index_hash = int.from_bytes(hmac.new(bytes(key), name.encode(), hashlib.sha3_256).digest()[:8], "big")
    return {kind: struct.pack("<Q", (index_hash + offset) % 2**64) for kind, offset in KINDS.items()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class PrivateRedis:
    """A plain redis-server of one test, on a free loopback port and in a
    folder of its own; extra arguments choose persistence or limits."""

    def __init__(self, binary, *args):
        self.binary = binary
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="tavrel-redis-")
        self.port = free_port()
        self.process = None

    def connection_string(self, db=0):
        return f"host:127.0.0.1,port:{self.port},db:{db}"

    def start(self):
        self.process = subprocess.Popen(
            [self.binary, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--dir", self.dir,
             "--logfile", os.path.join(self.dir, "redis.log"), *self.args])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                RawRedis("127.0.0.1", self.port).close()
                return self
            except (OSError, RedisError):
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError(f"redis-server did not start on port {self.port}")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
