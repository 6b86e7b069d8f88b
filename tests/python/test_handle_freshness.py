"""A handle kept open on an index in Redis or PostgreSQL while another handle
or process trains it, deletes items from it, or deletes it: every call of the
handle serves the index as it is now, never a partial or stale answer."""
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pg_support
from conftest import KEY
from redis_support import RawRedis, partition_hashes, shared_servers, unique

DIM, LISTS = 8, 8
MARKER_KEY = 0xFFFFFFFFFFFFFFFE  # the DATA store's training marker

# Runs in a process of its own: opens the index and trains it.
TRAIN = """
    import json, os
    import tavreldb_lite as tv
    locations = [tv.DBConfig(*location) for location in json.loads(os.environ["LOCATIONS"])]
    index = tv.Client(*locations).load_index(os.environ["NAME"], bytes(range(1, 33)))
    index.train()
    print(json.dumps(index.is_trained()))
"""


def items(count, first=0, seed=5):
    """Items around LISTS far-apart centres, with metadata naming the centre."""
    rng = np.random.default_rng(seed + first)
    centres = np.eye(LISTS, DIM, dtype=np.float32) * 100
    out = []
    for i in range(first, first + count):
        vector = centres[i % LISTS] + rng.normal(0, 1, DIM).astype(np.float32)
        out.append({"id": f"item-{i}", "vector": vector.tolist(), "metadata": {"centre": i % LISTS}})
    return out


def store_locations(store):
    """DBConfig arguments (kind, table, connection) for index, config and items."""
    if store == "redis":
        location = ["redis", unique("fresh"), shared_servers().connection_string(False)]
        return [location, location, location]
    connection = pg_support.connection_string()
    index_table, config_table = pg_support.fresh_table("fr_idx"), pg_support.fresh_table("fr_cfg")
    return [["postgres", index_table, connection], ["postgres", config_table, connection],
            ["postgres", index_table, connection]]


def client_at(tv, locations):
    return tv.Client(*[tv.DBConfig(*location) for location in locations])


def marker_stored(store, locations, name):
    """Whether the training marker is in the DATA store, read past the module."""
    if store == "redis":
        servers = shared_servers()
        raw = RawRedis("127.0.0.1", servers.port)
        try:
            return raw.command("HEXISTS", partition_hashes(name, KEY)["data"], struct.pack("<Q", MARKER_KEY)) == 1
        finally:
            raw.close()
    partition = struct.unpack(">Q", partition_hashes(name, KEY)["index"][::-1])[0]
    data_partition = ((partition + 3) % 2**64) & ~(1 << 63)
    rows = pg_support.sql(f"SELECT count(*) FROM {locations[0][1]} WHERE key = '{MARKER_KEY}' "
                          f"AND index_name = {data_partition};")
    return rows == [["1"]]


def every_id(index, count):
    """The ids an exhaustive query returns: every list probed, room for all."""
    hits = index.query(np.full(DIM, 50, dtype=np.float32), top_k=count + 10, n_probes=LISTS)
    return {hit["id"] for hit in hits}


@pytest.fixture(params=["redis", "postgres"])
def store(request):
    return request.param


def create(tv, locations, count, max_cache_size=0):
    name = unique("fresh")
    index = client_at(tv, locations).create_index(name, KEY, tv.IndexIVFFlat(DIM, LISTS),
                                                  max_cache_size=max_cache_size)
    for first in range(0, count, 1000):
        index.upsert(items(min(1000, count - first), first))
    return index, name


def test_a_handle_opened_before_another_trains_serves_the_trained_index(tv, store):
    locations = store_locations(store)
    count = 2000
    creator, name = create(tv, locations, count)
    reader = client_at(tv, locations).load_index(name, KEY)
    assert every_id(reader, count) == {f"item-{i}" for i in range(count)}
    creator.train()
    # Exhaustive: every item, as the trained lists hold them.
    assert every_id(reader, count) == {f"item-{i}" for i in range(count)}
    assert reader.is_trained()
    with pytest.raises(RuntimeError, match="^Index has already been trained.$"):
        reader.train()
    # Its upsert goes to the item's nearest list: one probe finds it.
    new = items(1, first=count, seed=99)[0]
    reader.upsert([new])
    hits = reader.query(np.array(new["vector"], dtype=np.float32), top_k=1, n_probes=1)
    assert [hit["id"] for hit in hits] == [new["id"]]
    hits = creator.query(np.array(new["vector"], dtype=np.float32), top_k=1, n_probes=1)
    assert [hit["id"] for hit in hits] == [new["id"]]


def start_trainer(locations, name):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(TRAIN)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "LOCATIONS": json.dumps(locations), "NAME": name})


def stop_while_moving(trainer, store, locations, name):
    """Stops the trainer while its marker is stored, that is while it moves
    the items between lists and holds the writer lock. False when the
    training ended before it could be stopped there."""
    while trainer.poll() is None:
        if marker_stored(store, locations, name):
            os.kill(trainer.pid, signal.SIGSTOP)
            if marker_stored(store, locations, name):
                return True
            os.kill(trainer.pid, signal.SIGCONT)
            return False
        time.sleep(0.001)
    return False


def test_readers_see_every_item_while_another_process_trains(tv, store):
    locations = store_locations(store)
    count = 20000
    expected = {f"item-{i}" for i in range(count)}
    for _attempt in range(3):
        creator, name = create(tv, locations, count)
        reader = client_at(tv, locations).load_index(name, KEY)
        trainer = start_trainer(locations, name)
        try:
            stopped = stop_while_moving(trainer, store, locations, name)
            if stopped:
                # The trainer holds the lock and has moved part of the items.
                assert every_id(reader, count) == expected
                late = client_at(tv, locations).load_index(name, KEY)
                assert trainer.poll() is None  # opened while the training is under way
                assert every_id(late, count) == expected
                filtered = late.query(np.full(DIM, 50, dtype=np.float32), top_k=count, n_probes=1,
                                      filters={"centre": 3})
                assert {hit["id"] for hit in filtered} == {f"item-{i}" for i in range(3, count, LISTS)}
                assert len(late.get([f"item-{i}" for i in range(0, count, 97)])) == len(range(0, count, 97))
                os.kill(trainer.pid, signal.SIGCONT)
            answers = 0
            while trainer.poll() is None:
                assert every_id(reader, count) == expected
                answers += 1
            out, err = trainer.communicate(timeout=300)
            assert trainer.returncode == 0, err
            assert json.loads(out) is True
        finally:
            if trainer.poll() is None:
                os.kill(trainer.pid, signal.SIGCONT)
                trainer.kill()
                trainer.wait()
        assert every_id(reader, count) == expected
        assert reader.is_trained()
        # Served trained: one probe reads one list, not every item.
        one_list = reader.query(np.eye(LISTS, DIM, dtype=np.float32)[2] * 100, top_k=count, n_probes=1)
        assert "item-2" in {hit["id"] for hit in one_list}
        assert len(one_list) < count
        if stopped:
            return
    pytest.fail("the training was never stopped while it moved the items")


DELETED = "Index {name} was deleted by another process; this handle can no longer be used"
RECREATED = ("Index {name} was deleted and created again by another process since it was opened here; open it "
             "again with load_index")


@pytest.mark.parametrize("recreate", [False, True], ids=["deleted", "recreated"])
def test_a_handle_of_an_index_deleted_elsewhere_refuses_every_call(tv, store, recreate):
    locations = store_locations(store)
    creator, name = create(tv, locations, 100)
    handle = client_at(tv, locations).load_index(name, KEY)
    assert len(every_id(handle, 100)) == 100
    creator.delete_index()
    message = DELETED
    if recreate:
        again = client_at(tv, locations).create_index(name, KEY, tv.IndexIVFFlat(DIM, LISTS))
        again.upsert(items(10, first=500))
        message = RECREATED
    expected = "^" + message.format(name=name).replace("(", r"\(").replace(")", r"\)") + "$"
    calls = [
        lambda: handle.query(np.full(DIM, 50, dtype=np.float32), top_k=10, n_probes=LISTS),
        lambda: handle.get(["item-1"]),
        lambda: handle.upsert(items(1, first=900)),
        lambda: handle.delete(["item-1"]),
        lambda: handle.train(),
    ]
    for call in calls:
        with pytest.raises((RuntimeError, ValueError), match=expected):
            call()
    if recreate:
        # The new index is untouched and served to a handle opened anew.
        fresh = client_at(tv, locations).load_index(name, KEY)
        assert every_id(fresh, 10) == {f"item-{i}" for i in range(500, 510)}


@pytest.mark.parametrize("trained", [False, True], ids=["untrained", "trained"])
def test_a_list_cached_handle_serves_no_item_deleted_elsewhere(tv, store, trained):
    locations = store_locations(store)
    count = 600
    creator, name = create(tv, locations, count)
    if trained:
        creator.train()
    cached = client_at(tv, locations).load_index(name, KEY, max_cache_size=100)
    everything = {f"item-{i}" for i in range(count)}
    for _ in range(2):  # the second query is served from the cache
        assert every_id(cached, count) == everything
    deleted = {f"item-{i}" for i in range(0, count, 3)}
    other = client_at(tv, locations).load_index(name, KEY)
    other.delete(sorted(deleted))
    assert every_id(cached, count) == everything - deleted
    filtered = cached.query(np.full(DIM, 50, dtype=np.float32), top_k=count, n_probes=LISTS,
                            filters={"centre": 1})
    assert {hit["id"] for hit in filtered} == {f"item-{i}" for i in range(1, count, LISTS)} - deleted
    # Its own deletion is seen as well, and an item added elsewhere is found.
    cached.delete(["item-1"])
    other.upsert(items(1, first=count))
    assert every_id(cached, count + 1) == (everything - deleted - {"item-1"}) | {f"item-{count}"}
