"""Handles that stay open across server trouble heal by themselves: after a
restart or a stall of the server, a handle's next call (or the one after it,
when the next one meets the failure) works again without the index being
opened again, and nothing acknowledged is lost. A Redis server in cluster mode
is refused before anything is written."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pg_support
from conftest import KEY
from redis_support import PrivateRedis, RawRedis, free_port, port_is_free, shared_servers

DIM = 8
LISTS = 4
CONNECT_MS, CALL_MS = 2000, 3000


@pytest.fixture
def short_bounds(tv):
    tv._testing.shorten_store_bounds(CONNECT_MS, CALL_MS)
    yield
    tv._testing.shorten_store_bounds(0, 0)


class RedisPlace:
    """A redis-server of the test's own that keeps every acknowledged write across a restart."""

    def __init__(self, tv):
        self.server = PrivateRedis(shared_servers().binary, "--appendonly", "yes", "--appendfsync", "always").start()
        self.location = tv.DBConfig("redis", "cfg", self.server.connection_string())
        self.env = {"KIND": "redis", "CONNECTION": self.server.connection_string()}

    def locations(self):
        return self.location, self.location, self.location

    def restart(self):
        self.server.process.terminate()  # a clean shutdown: the server closes every connection
        self.server.process.wait()
        self.server.start()

    @contextlib.contextmanager
    def stalled(self):
        os.kill(self.server.process.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.server.process.pid, signal.SIGCONT)

    def stall_errors(self):
        late = f"Timed out after {CALL_MS} ms waiting for a reply"
        # Every call first reads the index store, whose connection the query's failure ended: the
        # get's attempt to open a new one meets the stalled server at its first command.
        again = ("could not connect again after an earlier failure: Failed to select Redis database (db=0): "
                 f"Timed out after {CONNECT_MS} ms waiting for a reply")
        return {"query": "ValueError: HMGET command failed: " + late,
                "get": "RuntimeError: HMGET command failed: " + again,
                "upsert": "ValueError: Could not take the writer lock of index healing: " + late}

    def close(self):
        self.server.close()


class PostgresPlace:
    """A PostgreSQL cluster of the test's own."""

    def __init__(self, tv):
        pg_support.connection_string()  # skips (or fails under the test command) without PostgreSQL
        self.cluster = pg_support.Cluster()
        tables = (pg_support.fresh_table("heal"), pg_support.fresh_table("heal_cfg"))
        self.places = pg_support.locations(tv, self.cluster.conn, *tables)
        self.env = {"KIND": "postgres", "CONNECTION": self.cluster.conn, "INDEX_TABLE": tables[0],
                    "CONFIG_TABLE": tables[1]}

    def locations(self):
        return self.places

    def restart(self):
        self.cluster.stop_fast()
        self.cluster.start()

    def stalled(self):
        return self.cluster.stalled()

    def stall_errors(self):
        options = dict(pair.split("=", 1) for pair in self.cluster.conn.split())
        where = " ".join(f"{k}={options[k]}" for k in ("host", "port", "dbname", "user") if k in options)
        late = f"PostgreSQL did not answer within {CALL_MS} ms while %s; the connection was closed ({where})"
        # Every call first reads the index store, whose connection the query's failure closed: the
        # next calls' attempts to open a new one meet the stalled server.
        again = ("PostgreSQL connection could not be opened again after an earlier failure: timed out after "
                 f"{CONNECT_MS} ms during the wait for the server's first answer ({where})")
        return {"query": "ValueError: " + late % "reading a batch of items",
                "get": "RuntimeError: " + again,
                "upsert": "ValueError: " + again}

    def close(self):
        self.cluster.close()


PLACES = [pytest.param(RedisPlace, id="redis"), pytest.param(PostgresPlace, id="postgres")]


@pytest.fixture(params=PLACES)
def place(request, tv):
    made = request.param(tv)
    yield made
    made.close()


def within_two_calls(call, failures):
    """The call's result; the call may fail once (it met the failure), the next one must work."""
    try:
        return call()
    except (ValueError, RuntimeError) as e:
        failures.append(f"{type(e).__name__}: {e}")
        return call()


READ_IN_NEW_PROCESS = """
    import json, os
    import tavreldb_lite as tv
    conn = os.environ["CONNECTION"]
    if os.environ["KIND"] == "redis":
        index = config = tv.DBConfig("redis", "cfg", conn)
    else:
        index = tv.DBConfig("postgres", os.environ["INDEX_TABLE"], conn)
        config = tv.DBConfig("postgres", os.environ["CONFIG_TABLE"], conn)
    handle = tv.Client(index, config, index).load_index("healing", bytes(range(1, 33)))
    print(json.dumps(sorted(item["id"] for item in handle.get(json.loads(os.environ["IDS"]), []))))
"""


def read_in_new_process(place, ids):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(READ_IN_NEW_PROCESS)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, **place.env, "IDS": json.dumps(ids)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def vectors_and_ids(n, seed):
    vectors = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    return vectors, [f"s{seed}-{i}" for i in range(n)]


def all_ids(handle, ids):
    return sorted(item["id"] for item in handle.get(ids, []))


def exhaustive(handle, query, n):
    return sorted(hit["id"] for hit in handle.query(query, top_k=n + 50, n_probes=LISTS))


@pytest.mark.parametrize("trained", [False, True], ids=["untrained", "trained"])
def test_a_long_running_handle_works_on_after_a_server_restart(tv, place, short_bounds, trained):
    client = tv.Client(*place.locations())
    writer = client.create_index("healing", KEY, tv.IndexIVFFlat(DIM, LISTS))
    first, first_ids = vectors_and_ids(200, 1)
    writer.upsert(first_ids, first)
    if trained:
        writer.train()
    reader = client.load_index("healing", KEY)
    assert exhaustive(reader, first[0], 200) == sorted(first_ids)

    place.restart()
    failures = []
    more, more_ids = vectors_and_ids(50, 2)
    within_two_calls(lambda: writer.upsert(more_ids, more), failures)
    ids = sorted(first_ids + more_ids)
    assert within_two_calls(lambda: all_ids(reader, ids), failures) == ids
    assert within_two_calls(lambda: exhaustive(reader, first[0], len(ids)), failures) == ids
    assert within_two_calls(lambda: exhaustive(writer, more[0], len(ids)), failures) == ids
    # The writer's upsert after the restart went into the lists its vectors belong to.
    if trained:
        assert all(more_ids[i] in {h["id"] for h in writer.query(more[i], top_k=5, n_probes=1)} for i in range(5))
    assert read_in_new_process(place, ids) == ids, failures


def test_a_stalled_server_fails_calls_by_their_bound_and_then_serves_them_again(tv, place, short_bounds):
    client = tv.Client(*place.locations())
    handle = client.create_index("healing", KEY, tv.IndexIVFFlat(DIM, LISTS))
    vectors, ids = vectors_and_ids(100, 3)
    handle.upsert(ids, vectors)
    calls = {
        "query": lambda: exhaustive(handle, vectors[0], 100),
        "get": lambda: all_ids(handle, ids),
        "upsert": lambda: handle.upsert(["late"], vectors[:1]),
    }
    errors = {}
    with place.stalled():
        for name, call in calls.items():
            try:
                call()
                errors[name] = "no error"
            except Exception as e:  # the stalled server fails it by its bound
                errors[name] = f"{type(e).__name__}: {e}"
    assert errors == place.stall_errors()

    failures = []
    assert within_two_calls(calls["query"], failures) == sorted(ids)
    assert within_two_calls(calls["get"], failures) == sorted(ids)
    within_two_calls(lambda: handle.upsert(["after"], vectors[:1]), failures)
    assert all_ids(handle, ["after"] + ids) == sorted(["after"] + ids)
    assert read_in_new_process(place, ids + ["after"]) == sorted(ids + ["after"])


# ---------------------------------------------------------------------------
# Redis in cluster mode


@pytest.fixture(scope="module")
def cluster_node():
    """One redis-server in cluster mode holding every slot: a whole cluster of one node."""
    node = PrivateRedis(shared_servers().binary, "--cluster-enabled", "yes", "--cluster-config-file",
                        "nodes.conf")
    # A cluster node also listens on its port + 10000 (the cluster bus), so
    # the port must leave room for that one and find it free.
    while node.port > 55535 or not port_is_free(node.port + 10000):
        node.port = free_port()
    node.start()
    raw = RawRedis("127.0.0.1", node.port)
    raw.command("CLUSTER", "ADDSLOTSRANGE", "0", "16383")
    for _ in range(500):
        if b"cluster_state:ok" in raw.command("CLUSTER", "INFO"):
            break
        time.sleep(0.02)
    assert b"cluster_state:ok" in raw.command("CLUSTER", "INFO")
    yield node, raw
    raw.close()
    node.close()


@pytest.mark.parametrize("db", [0, 1])
def test_a_redis_server_in_cluster_mode_is_refused_before_anything_is_written(tv, cluster_node, db):
    node, raw = cluster_node
    location = tv.DBConfig("redis", "cfg", node.connection_string(db))
    client = tv.Client(location, location, location)
    refusal = (f"Redis server 127.0.0.1:{node.port} runs in cluster mode, which this store cannot use (an index's "
               "hashes and its writer lock live in one database); give the location of a standalone server")
    calls = {
        "create_index": (lambda: client.create_index("clustered", KEY, tv.IndexIVFFlat(DIM, LISTS)),
                         ValueError, "Failed to create index: " + refusal),
        "load_index": (lambda: client.load_index("clustered", KEY), RuntimeError, refusal),
        "list_indexes": (client.list_indexes, ValueError, refusal),
    }
    for name, (call, error, text) in calls.items():
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == text, name
    assert raw.command("DBSIZE") == 0
