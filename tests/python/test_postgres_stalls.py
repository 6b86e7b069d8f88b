"""A PostgreSQL server that stops answering (SIGSTOP) at each step of an
index's life: every call fails by its bound with an error naming the step,
other Python threads run while a call waits, and once the server goes on
(SIGCONT) the process works with it again. The stores' bounds are shortened
through the module's private test entry point."""
import threading
import time

import numpy as np
import pytest

import pg_support
from conftest import KEY

DIM = 4
CONNECT_MS, CALL_MS = 800, 1500


@pytest.fixture(scope="module")
def cluster():
    cluster = pg_support.Cluster()  # a server of its own, as this one is stopped
    yield cluster
    cluster.close()


def place(conn):
    """What the errors show of the connection string: host, port, database and user."""
    options = dict(pair.split("=", 1) for pair in conn.split())
    return " ".join(f"{k}={options[k]}" for k in ("host", "port", "dbname", "user") if k in options)


def other_threads_ran_during(call):
    """Runs `call` on a thread of its own; whether this thread ran while the call was inside."""
    inside = {}

    def run():
        inside["enter"] = time.monotonic()
        try:
            call()
        except Exception as e:  # the stalled server fails it
            inside["error"] = e
        inside["exit"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    ticks = []
    while thread.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.01)
    thread.join()
    assert "error" in inside
    return any(inside["enter"] + 0.2 < tick < inside["exit"] - 0.2 for tick in ticks)


@pytest.fixture
def short_bounds(tv):
    tv._testing.shorten_store_bounds(CONNECT_MS, CALL_MS)
    yield
    tv._testing.shorten_store_bounds(0, 0)


def test_a_stopped_server_fails_every_call_by_its_bound(tv, cluster, short_bounds):
    conn = cluster.conn
    client = tv.Client(*pg_support.locations(tv, conn, pg_support.fresh_table("ix"), pg_support.fresh_table("cfg")))
    index = client.create_index("stalled", KEY, tv.IndexIVFFlat(DIM, 2))
    vectors = np.random.default_rng(3).standard_normal((40, DIM)).astype(np.float32)
    index.upsert([f"v{i}" for i in range(40)], vectors)
    before = index.query(vectors[:2], top_k=5)
    # One open index per step: each has connections of its own.
    opened = {step: client.load_index("stalled", KEY) for step in ("query", "get", "upsert", "delete")}

    where = place(conn)
    # libpq's default sslmode asks for TLS first: the stopped server never answers that, so no
    # TLS session was started.
    connecting = f"timed out after {CONNECT_MS} ms during the wait for the server's first answer ({where})"
    late = f"PostgreSQL did not answer within {CALL_MS} ms while %s; the connection was closed ({where})"
    steps = {
        "create_index": (lambda: client.create_index("other", KEY, tv.IndexIVFFlat(DIM, 2)),
                         "ValueError: Failed to create index: Postgres connection error: " + connecting),
        "load_index": (lambda: client.load_index("stalled", KEY),
                       "RuntimeError: Postgres connection error: " + connecting),
        "list_indexes": (client.list_indexes, "ValueError: Failed to connect to PostgreSQL: " + connecting),
        "query": (lambda: opened["query"].query(vectors[:2], top_k=5),
                  "ValueError: " + late % "reading a batch of items"),
        "get": (lambda: opened["get"].get(["v1"]), "RuntimeError: " + late % "reading a batch of items"),
        "upsert": (lambda: opened["upsert"].upsert(["new"], vectors[:1]),
                   "ValueError: " + late % "taking the writer lock"),
        "delete": (lambda: opened["delete"].delete(["v2"]), "RuntimeError: " + late % "taking the writer lock"),
    }
    errors = {}
    with cluster.stalled():
        for step, (call, _) in steps.items():
            try:
                call()
                errors[step] = "no error"
            except Exception as e:
                errors[step] = f"{type(e).__name__}: {e}"
        # The waits leave the interpreter lock to other threads.
        assert other_threads_ran_during(lambda: client.load_index("stalled", KEY))
        assert other_threads_ran_during(client.list_indexes)
    assert errors == {step: text for step, (_, text) in steps.items()}

    # The server goes on: the same process opens, reads and writes again.
    reopened = client.load_index("stalled", KEY)
    assert reopened.query(vectors[:2], top_k=5) == before
    reopened.upsert(["new"], vectors[:1])
    assert [item["id"] for item in reopened.get(["new", "v1"], [])] == ["new", "v1"]
    assert client.list_indexes() == ["stalled"]
    assert index.query(vectors[:2], top_k=5) == reopened.query(vectors[:2], top_k=5), "untouched connections work"
    # Handles whose connections the stall closed open new ones at their next call.
    assert opened["query"].query(vectors[:2], top_k=5) == reopened.query(vectors[:2], top_k=5)
    assert [item["id"] for item in opened["get"].get(["v1"], [])] == ["v1"]
    opened["upsert"].upsert(["newer"], vectors[1:2])
    opened["delete"].delete(["v2"])
    assert [item["id"] for item in reopened.get(["newer", "v2"], [])] == ["newer"]
