"""Indexes kept in PostgreSQL: reopening in a later process, listing,
deletion, and what a server stop during an upsert leaves behind."""
import json
import subprocess
import sys
import threading

import numpy as np
import pytest

import pg_support
from conftest import KEY

DIM = 8
N = 240


def items(start=0, count=N, seed=0):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((count, DIM)).astype(np.float32)
    return [{"id": f"item-{start + i}", "vector": vectors[i].tolist(), "contents": f"c{start + i}".encode(),
             "metadata": {"n": start + i, "tag": "even" if (start + i) % 2 == 0 else "odd"}}
            for i in range(count)]


@pytest.fixture
def conn():
    return pg_support.connection_string()


@pytest.fixture
def tables():
    return pg_support.fresh_table("ix"), pg_support.fresh_table("cfg")


def client_for(tv, conn, tables):
    index_table, config_table = tables
    return tv.Client(*pg_support.locations(tv, conn, index_table, config_table))


QUERIES = np.random.default_rng(7).standard_normal((3, DIM)).astype(np.float32)
IDS = ["item-0", "item-5", "missing", "item-239"]

# What a later process sees of the index: its state, get and query results.
REOPEN = """
import json, sys
import numpy as np
import tavreldb_lite as tv
conn, index_table, config_table, name, key = sys.argv[1:6]
key = bytes.fromhex(key)
locations = [tv.DBConfig("postgres", t, conn) for t in (index_table, config_table, index_table)]
try:
    index = tv.Client(*locations).load_index(name, list(key))
except Exception as e:
    print(json.dumps({"error": type(e).__name__ + ": " + str(e)}))
    sys.exit(0)
queries = np.array(json.loads(sys.stdin.read()), dtype=np.float32)
got = index.get(%r, ["vector", "contents", "metadata"])
for item in got:
    item["contents"] = item["contents"].hex()
print(json.dumps({"trained": index.is_trained(), "n_lists": index.index_config(),
                  "get": got, "query": index.query(queries, top_k=10, n_probes=2)}))
""" % IDS


def reopen(conn, tables, name, key=KEY):
    out = subprocess.run([sys.executable, "-c", REOPEN, conn, *tables, name, bytes(key).hex()],
                         input=json.dumps(QUERIES.tolist()), capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def seen_here(index):
    got = index.get(IDS, ["vector", "contents", "metadata"])
    for item in got:
        item["contents"] = item["contents"].hex()
    return {"trained": index.is_trained(), "n_lists": index.index_config(), "get": got,
            "query": index.query(QUERIES, top_k=10, n_probes=2)}


@pytest.mark.parametrize("train", [True, False], ids=["trained", "untrained"])
def test_index_reopens_in_a_later_process(tv, conn, tables, train):
    index = client_for(tv, conn, tables).create_index("kept", KEY, tv.IndexIVFFlat(DIM, 4))
    index.upsert(items())
    if train:
        index.train()
    before = json.loads(json.dumps(seen_here(index)))
    del index
    after = reopen(conn, tables, "kept")
    assert after == before
    assert after["trained"] is train
    assert len(after["get"]) == 3 and len(after["query"][0]) == 10


def test_wrong_key_cannot_open_the_index(tv, conn, tables):
    client_for(tv, conn, tables).create_index("locked", KEY, tv.IndexIVFFlat(DIM, 2))
    assert reopen(conn, tables, "locked", key=bytes(range(2, 34))) == {
        "error": "RuntimeError: the key does not open index locked (Failed to decrypt 1 ciphertexts)"}
    assert reopen(conn, tables, "absent") == {
        "error": "RuntimeError: Index name 'absent' does not exist in Postgres."}


def test_list_indexes_reads_the_config_table(tv, conn, capfd):
    config_table = pg_support.fresh_table("cfg")
    names = ["first", "second", "third"]
    for name in names:  # one item table per index, one shared config table
        client = tv.Client(*pg_support.locations(tv, conn, pg_support.fresh_table("ix"), config_table))
        client.create_index(name, KEY, tv.IndexIVFFlat(DIM, 2))
    listed = client.list_indexes()
    assert sorted(listed) == names

    no_table = tv.Client(tv.DBConfig("postgres", "t", conn), tv.DBConfig("postgres", None, conn),
                         tv.DBConfig("postgres", "t", conn))
    capfd.readouterr()
    with pytest.raises(ValueError) as err:
        no_table.list_indexes()
    assert str(err.value) == "table_name is not set in DBConfig."
    assert "Error in ListIndexes for Postgres: table_name is not set in DBConfig.\n" in capfd.readouterr().err


def test_delete_index_removes_every_row_of_its_index_only(tv, conn):
    config_table, items_table = pg_support.fresh_table("cfg"), pg_support.fresh_table("contents")
    kept_table, gone_table = pg_support.fresh_table("ix"), pg_support.fresh_table("ix")
    kept = tv.Client(*pg_support.locations(tv, conn, kept_table, config_table, items_table)).create_index(
        "kept", KEY, tv.IndexIVFFlat(DIM, 2))
    gone = tv.Client(*pg_support.locations(tv, conn, gone_table, config_table, items_table)).create_index(
        "gone", KEY, tv.IndexIVFFlat(DIM, 2))
    kept.upsert(items(0, 50))
    gone.upsert(items(100, 60, seed=1))
    gone.train()
    kept_rows = {t: pg_support.sql(f"SELECT count(*) FROM {t}")[0][0] for t in (kept_table, items_table)}
    assert pg_support.sql(f"SELECT count(*) FROM {gone_table}")[0][0] != "0"

    gone.delete_index()
    del gone
    assert pg_support.sql(f"SELECT count(*) FROM {gone_table}") == [["0"]]
    assert pg_support.sql(f"SELECT index_name FROM {config_table} ORDER BY 1") == [["kept.ixb"], ["kept.ixp"]]
    assert int(kept_rows[items_table]) == 112, "each index's contents and items marker"
    assert pg_support.sql(f"SELECT count(*) FROM {items_table}") == [["51"]]
    assert pg_support.sql(f"SELECT count(*) FROM {kept_table}")[0][0] == kept_rows[kept_table]
    assert len(kept.get([f"item-{i}" for i in range(50)])) == 50


def test_two_indexes_cannot_share_an_item_table(tv, conn, tables):
    client = client_for(tv, conn, tables)
    first = client.create_index("first", KEY, tv.IndexIVFFlat(DIM, 2))
    first.upsert(items(0, 10))
    with pytest.raises(ValueError) as err:
        client.create_index("second", KEY, tv.IndexIVFFlat(DIM, 2))
    assert str(err.value) == (
        f"Failed to create index: Table {tables[0]} holds an entry of another index under the same key: "
        "each index needs its own table for its index and data stores")
    assert client.list_indexes() == ["first"]
    assert len(first.query(np.array(items(0, 1)[0]["vector"], dtype=np.float32), top_k=100)) == 10


def test_large_cache_sizes_keep_the_cache_on(tv, conn, tables):
    index = client_for(tv, conn, tables).create_index("cached", KEY, tv.IndexIVFFlat(DIM, 2))
    index.upsert(items(0, 20))
    del index
    reopened = client_for(tv, conn, tables).load_index("cached", KEY, max_cache_size=2**32)
    first = reopened.query(QUERIES, top_k=5)
    # Every row but the counter map goes: only the cache still holds the lists.
    pg_support.sql(f"DELETE FROM {tables[0]} WHERE key <> '18446744073709551615'")
    assert reopened.query(QUERIES, top_k=5) == first


def test_a_server_stop_during_upserts_loses_no_acknowledged_item(tv, conn):
    cluster = pg_support.Cluster()  # a server of its own, as this one is stopped
    try:
        tables = (pg_support.fresh_table("ix"), pg_support.fresh_table("cfg"))
        index = client_for(tv, cluster.conn, tables).create_index("durable", KEY, tv.IndexIVFFlat(DIM, 4))
        acknowledged, failure = [], []

        def writer():
            batch = 0
            while batch < 10_000:
                chunk = items(batch * 500, 500, seed=batch)
                try:
                    index.upsert(chunk)
                except Exception as e:  # the server went away
                    failure.append((batch, e))
                    return
                acknowledged.extend(item["id"] for item in chunk)
                batch += 1

        thread = threading.Thread(target=writer)
        thread.start()
        while len(acknowledged) < 2000:
            threading.Event().wait(0.01)
        cluster.stop_fast()
        thread.join()
        assert failure, "an upsert against a stopped server must fail"
        failed_batch, error = failure[0]
        assert isinstance(error, (RuntimeError, ValueError))
        del index
        cluster.start()

        reopened = client_for(tv, cluster.conn, tables).load_index("durable", KEY)
        assert len(reopened.get(acknowledged, [])) == len(acknowledged)
        found = {hit["id"] for hit in reopened.query(np.array(items(0, 1)[0]["vector"], dtype=np.float32), top_k=10**6)}
        assert set(acknowledged) <= found
        partial = [f"item-{failed_batch * 500 + i}" for i in range(500)]
        assert len(reopened.get(partial, [])) in (0, 500), "a failed batch is stored whole or not at all"
        assert len(found & set(partial)) in (0, 500)
    finally:
        cluster.close()


def test_loading_a_name_that_does_not_exist_creates_no_table(tv, conn):
    tables = [pg_support.fresh_table(stem) for stem in ("ix", "cfg", "contents")]
    client = tv.Client(*pg_support.locations(tv, conn, *tables))
    with pytest.raises(RuntimeError) as err:
        client.load_index("nowhere", KEY)
    assert str(err.value) == "Index name 'nowhere' does not exist in Postgres."
    listed = ", ".join(f"'{table}'" for table in tables)
    assert pg_support.sql(f"SELECT count(*) FROM information_schema.tables WHERE table_name IN ({listed})") == [["0"]]
