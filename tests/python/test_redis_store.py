"""Indexes kept in Redis, from Python, over plain TCP and TLS: the whole life
of an index across processes, listing, deletion that spares other indexes,
and durability when the server dies during an upsert."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import KEY
from redis_support import PrivateRedis, partition_hashes, shared_servers, unique

TRANSPORTS = [pytest.param(False, id="plain"), pytest.param(True, id="tls")]


@pytest.fixture
def servers():
    return shared_servers()


def redis_client(tv, connection_string, table):
    location = tv.DBConfig("redis", table, connection_string)
    return tv.Client(location, location, location)


def items(n, dimension, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(n, dimension)).astype(np.float32)
    return [{"id": f"item-{i}", "vector": vectors[i].tolist(),
             "contents": bytes([i % 256, 0, 255]) * (i % 3),
             "metadata": {"n": i, "even": i % 2 == 0}} for i in range(n)]


def run_python(script, **env):
    """Runs a script in a new interpreter; returns what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


READ_BACK = """
    import json, os
    import numpy as np
    import tavreldb_lite as tv
    location = tv.DBConfig("redis", os.environ["TABLE"], os.environ["CONNECTION"])
    client = tv.Client(location, location, location)
    index = client.load_index(os.environ["NAME"], bytes(range(1, 33)))
    queries = np.array(json.loads(os.environ["QUERIES"]), dtype=np.float32)
    hits = index.query(queries, top_k=5, n_probes=2, include=["distance", "metadata"])
    got = index.get(json.loads(os.environ["IDS"]))
    for item in got:
        item["contents"] = item["contents"].hex()
    print(json.dumps({"trained": index.is_trained(), "config": index.index_config(), "hits": hits, "got": got,
                      "listed": client.list_indexes()}))
"""


@pytest.mark.parametrize("tls", TRANSPORTS)
def test_an_index_lives_on_in_a_new_process(tv, servers, tls):
    table, name = unique("cfg"), unique("ix")
    connection = servers.connection_string(tls)
    client = redis_client(tv, connection, table)
    index = client.create_index(name, KEY, tv.IndexIVFFlat(8, 4))
    stored = items(120, 8, seed=3)
    index.upsert(stored)
    index.train()
    queries = np.random.default_rng(4).normal(size=(3, 8)).astype(np.float32)
    hits = index.query(queries, top_k=5, n_probes=2, include=["distance", "metadata"])
    ids = ["item-0", "item-7", "absent", "item-119"]
    got = index.get(ids)
    config = index.index_config()
    del index

    seen = run_python(READ_BACK, TABLE=table, CONNECTION=connection, NAME=name, IDS=json.dumps(ids),
                      QUERIES=json.dumps(queries.tolist()))
    assert seen["trained"] is True
    assert seen["config"] == config
    assert [[h["id"] for h in q] for q in seen["hits"]] == [[h["id"] for h in q] for q in hits]
    assert [[h["metadata"] for h in q] for q in seen["hits"]] == [[h["metadata"] for h in q] for q in hits]
    assert np.allclose([[h["distance"] for h in q] for q in seen["hits"]],
                       [[h["distance"] for h in q] for q in hits])
    assert [item["id"] for item in seen["got"]] == ["item-0", "item-7", "item-119"]
    for item, original in zip(seen["got"], [stored[0], stored[7], stored[119]], strict=True):
        assert bytes.fromhex(item["contents"]) == original["contents"]
        assert item["metadata"] == original["metadata"]
        assert np.allclose(item["vector"], original["vector"])
    assert name in seen["listed"]
    assert client.list_indexes() == [name]


def test_delete_index_removes_its_entries_and_spares_another_index(tv, servers):
    table, name, other = unique("cfg"), unique("a"), unique("b")
    client = redis_client(tv, servers.connection_string(False), table)
    raw = servers.raw(False)
    doomed = client.create_index(name, KEY, tv.IndexIVFFlat(4, 2))
    kept = client.create_index(other, KEY, tv.IndexIVFFlat(4, 2))
    for index in (doomed, kept):
        index.upsert([{"id": "x", "vector": [1, 2, 3, 4], "contents": b"c", "metadata": {"k": 1}}])
    hashes = partition_hashes(name, KEY)
    assert all(raw.command("EXISTS", hashes[kind]) == 1 for kind in ("index", "items", "data"))
    assert sorted(client.list_indexes()) == sorted([name, other])

    doomed.delete_index()
    del doomed
    assert [raw.command("EXISTS", hashes[kind]) for kind in ("index", "config", "items", "data")] == [0, 0, 0, 0]
    assert sorted(raw.command("HKEYS", table)) == sorted([f"{other}.ixp".encode(), f"{other}.ixb".encode()])
    assert client.list_indexes() == [other]
    with pytest.raises(RuntimeError, match=f"^Index name '{name}' does not exist in Redis.$"):
        client.load_index(name, KEY)
    del kept
    assert client.load_index(other, KEY).get(["x"])[0]["contents"] == b"c"


def test_a_stored_name_cannot_be_created_again(tv, servers):
    table, name = unique("cfg"), unique("ix")
    client = redis_client(tv, servers.connection_string(False), table)
    client.create_index(name, KEY, tv.IndexIVFFlat(4, 2))
    with pytest.raises(ValueError, match=f"^Failed to create index: Index name {name} already exists$"):
        client.create_index(name, KEY, tv.IndexIVFFlat(4, 2))


def test_listing_fails_as_value_error_when_the_server_is_unreachable(tv, servers):
    location = tv.DBConfig("redis", "cfg", "host:127.0.0.1,port:1,db:0")
    with pytest.raises(ValueError, match="^Failed to connect to Redis: Connection refused$"):
        tv.Client(location, location, location).list_indexes()


UPSERT_UNTIL_FAILURE = """
    import os, sys
    import numpy as np
    import tavreldb_lite as tv
    location = tv.DBConfig("redis", "cfg", os.environ["CONNECTION"])
    index = tv.Client(location, location, location).load_index("durable", bytes(range(1, 33)))
    rng = np.random.default_rng(0)
    batch = 0
    while True:
        ids = [f"b{batch}-{i}" for i in range(50)]
        try:
            index.upsert(ids, rng.normal(size=(50, 8)).astype(np.float32))
        except Exception as error:
            print("FAILED", type(error).__name__, error, flush=True)
            break
        print("ACK", batch, flush=True)
        batch += 1
"""


def test_items_acknowledged_before_the_server_died_survive_it(tv, servers):
    server = PrivateRedis(servers.binary, "--appendonly", "yes", "--appendfsync", "always").start()
    try:
        location = tv.DBConfig("redis", "cfg", server.connection_string())
        client = tv.Client(location, location, location)
        client.create_index("durable", KEY, tv.IndexIVFFlat(8, 2))
        writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(UPSERT_UNTIL_FAILURE)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  env={**os.environ, "CONNECTION": server.connection_string()})
        acknowledged = []
        for line in writer.stdout:
            acknowledged.append(int(line.split()[1]))
            if len(acknowledged) == 8:
                break
        server.kill()
        rest = writer.stdout.read()
        writer.wait(timeout=60)
        acknowledged += [int(line.split()[1]) for line in rest.splitlines() if line.startswith("ACK")]
        failure = rest.splitlines()[-1]
        # The call fails wherever the server's death met it: taking the writer
        # lock, or a command of the upsert itself.
        assert failure.startswith("FAILED ValueError "), rest
        assert "Could not take the writer lock of index durable: " in failure or "command failed" in failure, rest

        server.start()
        index = client.load_index("durable", KEY)
        ids = [f"b{batch}-{i}" for batch in acknowledged for i in range(50)]
        assert sorted(item["id"] for item in index.get(ids, [])) == sorted(ids)
        found = {hit["id"] for hit in index.query(np.ones(8, dtype=np.float32), top_k=len(ids) + 100)}
        assert set(ids) <= found
    finally:
        server.close()

