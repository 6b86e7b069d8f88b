"""Servers killed while an index changes: after at most one retry or a new
load_index, every item get() reads is found by an exhaustive query, every
acknowledged item is among them, and an unfinished delete_index never leaves
an index that loads and finds nothing. A fixed sample of kill moments per
operation and store; scripts/fault_trials.py runs many more. And a handle whose
counter save failed, released after another writer wrote, loses nothing."""
import os

import numpy as np
import pytest

import fault_trials
import pg_support
from conftest import KEY
from redis_support import PrivateRedis, RawRedis

# Where in the operation's undisturbed run time the server is killed.
KILL_AT = (0.5,)


@pytest.fixture(scope="module", params=["redis", "postgres"])
def side(request):
    import tavreldb_lite as tv

    made = fault_trials.RedisSide(tv) if request.param == "redis" else fault_trials.PostgresSide(tv)
    yield made
    made.close()


@pytest.mark.parametrize("operation", fault_trials.OPERATIONS)
def test_a_killed_server_leaves_every_acknowledged_item_found(side, operation):
    window = fault_trials.timed_call(side, operation)
    for fraction in KILL_AT:
        fault_trials.trial(side, operation, fraction * window)
    # A server that refuses writes part-way, then accepts them: the same
    # handle's retry finishes what the failure left.
    fault_trials.trial(side, operation, KILL_AT[0] * window, refuse=True)


def _stale_handle_scenario(tv, client, block_writes, allow_writes):
    """Handle A's upsert fails at its counter save (the store refuses writes
    while its connection stays usable); handle B then writes; A is released;
    B writes again. Every acknowledged item is then read and found."""
    name = "stale"
    a = client.create_index(name, KEY, tv.IndexIVFFlat(4, 2))
    a.upsert([f"a{i}" for i in range(50)], np.ones((50, 4), dtype=np.float32))
    block_writes()
    with pytest.raises(Exception):
        a.upsert([f"lost{i}" for i in range(50)], np.ones((50, 4), dtype=np.float32))
    allow_writes()
    b = client.load_index(name, KEY)
    b.upsert([f"b{i}" for i in range(70)], np.ones((70, 4), dtype=np.float32))
    del a  # released after another writer moved the counters on
    b.upsert([f"c{i}" for i in range(30)], np.ones((30, 4), dtype=np.float32))
    reader = client.load_index(name, KEY)
    acknowledged = [f"a{i}" for i in range(50)] + [f"b{i}" for i in range(70)] + [f"c{i}" for i in range(30)]
    assert sorted(item["id"] for item in reader.get(acknowledged, ["metadata"])) == sorted(acknowledged)
    found = {hit["id"] for hit in reader.query(np.ones(4, dtype=np.float32), top_k=500)}
    assert set(acknowledged) <= found


def test_a_stale_handle_released_after_another_writer_loses_nothing_redis(tv):
    server = PrivateRedis(os.environ.get("TAVREL_TEST_REDIS_SERVER") or "redis-server").start()
    raw = RawRedis("127.0.0.1", server.port)
    try:
        location = tv.DBConfig("redis", "cfg", server.connection_string())
        client = tv.Client(location, location, location)
        # HSET refused, the connection kept: the counter save fails, the writer lock still works.
        _stale_handle_scenario(tv, client, lambda: raw.command("ACL", "SETUSER", "default", "-hset"),
                               lambda: raw.command("ACL", "SETUSER", "default", "+hset"))
    finally:
        raw.close()
        server.close()


def test_a_stale_handle_released_after_another_writer_loses_nothing_postgres(tv):
    conn = pg_support.connection_string()
    table = pg_support.fresh_table("stale")
    client = tv.Client(*pg_support.locations(tv, conn, table, table + "_cfg"))
    counter_map = "18446744073709551615"  # the counter map's key: only its save is refused
    _stale_handle_scenario(
        tv, client,
        lambda: pg_support.sql(
            f"ALTER TABLE {table} ADD CONSTRAINT no_counters CHECK (key <> '{counter_map}') NOT VALID"),
        lambda: pg_support.sql(f"ALTER TABLE {table} DROP CONSTRAINT no_counters"))
