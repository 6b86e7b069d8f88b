"""Filtered queries on an index kept in Redis or PostgreSQL while another
process changes it: what pre-filtering kept from earlier queries never hides
an item the other process added or updated, nor shows one it deleted, and a
handle that reuses what it read answers exactly as one opened afresh."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pg_support
from conftest import KEY
from redis_support import shared_servers, unique

DIM, LISTS, PER_CLUSTER = 4, 3, 10
COLORS = ["red", "blue", "green"]

# Runs in a process of its own: opens the index and makes one change.
CHANGE = """
    import json, os
    import tavreldb_lite as tv
    locations = [tv.DBConfig(*location) for location in json.loads(os.environ["LOCATIONS"])]
    index = tv.Client(*locations).load_index(os.environ["NAME"], bytes(range(1, 33)))
    change = json.loads(os.environ["CHANGE"])
    if change.get("upsert"):
        index.upsert(change["upsert"])
    if change.get("delete"):
        index.delete(change["delete"])
    print(json.dumps(index.is_trained()))
"""


def centre(c):
    return (np.eye(DIM, dtype=np.float32)[c] * 50).tolist()


def near(c, i, item_id, metadata):
    vector = np.array(centre(c), dtype=np.float32) + np.float32(0.01) * (i % 5)
    return {"id": item_id, "vector": vector.tolist(), "metadata": metadata}


def seed_items():
    """Three far-apart clusters, one list each; colour follows the cluster
    (green only in cluster 2), n does not."""
    return [near(c, k, f"c{c}-{k}", {"color": COLORS[c] if c < 2 else "green", "n": (7 * k + c) % 20})
            for c in range(LISTS) for k in range(PER_CLUSTER)]


def store_locations(store):
    """DBConfig arguments (kind, table, connection) for index, config and items."""
    if store == "redis":
        connection = shared_servers().connection_string(False)
        location = ["redis", unique("pf"), connection]
        return [location, location, location]
    connection = pg_support.connection_string()
    index_table, config_table = pg_support.fresh_table("pf_idx"), pg_support.fresh_table("pf_cfg")
    return [["postgres", index_table, connection], ["postgres", config_table, connection],
            ["postgres", index_table, connection]]


def change_elsewhere(locations, name, change):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHANGE)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "LOCATIONS": json.dumps(locations), "NAME": name,
                                            "CHANGE": json.dumps(change)})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) is True


def open_index(tv, locations, name):
    return tv.Client(*[tv.DBConfig(*location) for location in locations]).load_index(name, KEY)


def hits(index, filters):
    """Every match of every cluster's query, every list probed: the ids and
    distances each query gets, in order."""
    queries = np.array([centre(c) for c in range(LISTS)], dtype=np.float32)
    found = index.query(queries, top_k=LISTS * PER_CLUSTER + 10, n_probes=LISTS, filters=filters,
                        include=["distance"])
    assert len(found) == LISTS
    return [[(hit["id"], hit["distance"]) for hit in per_query] for per_query in found]


def ids_of(found):
    return {item_id for per_query in found for item_id, _ in per_query}


@pytest.fixture(params=["redis", "postgres"])
def shared(request, tv):
    locations = store_locations(request.param)
    name = unique("shared")
    index = tv.Client(*[tv.DBConfig(*location) for location in locations]).create_index(
        name, KEY, tv.IndexIVFFlat(DIM, LISTS))
    index.upsert(seed_items())
    index.train()
    return index, locations, name


# (case, filter, change made by the other process, ids matching before, after)
CHANGES = [
    ("added-to-a-dropped-list", {"color": "violet"},
     {"upsert": [near(0, 1, "v0", {"color": "violet"})]}, set(), {"v0"}),
    ("added-beyond-the-range", {"n": {"$gte": 100}},
     {"upsert": [near(1, 2, "big", {"n": 150})]}, set(), {"big"}),
    ("updated-into-the-filter", {"color": "red"},
     {"upsert": [near(2, 3, "c2-3", {"color": "red"})]}, {f"c0-{k}" for k in range(PER_CLUSTER)},
     {f"c0-{k}" for k in range(PER_CLUSTER)} | {"c2-3"}),
    ("updated-out-of-the-filter", {"color": "blue"},
     {"upsert": [near(1, 4, "c1-4", {"color": "grey"})]}, {f"c1-{k}" for k in range(PER_CLUSTER)},
     {f"c1-{k}" for k in range(PER_CLUSTER) if k != 4}),
    ("deleted", {"color": "green"},
     {"delete": ["c2-0", "c2-5"]}, {f"c2-{k}" for k in range(PER_CLUSTER)},
     {f"c2-{k}" for k in range(PER_CLUSTER) if k not in (0, 5)}),
]


@pytest.mark.parametrize("filters, change, before, after", [case[1:] for case in CHANGES],
                         ids=[case[0] for case in CHANGES])
def test_a_change_by_another_process_is_seen_by_the_next_query(tv, shared, filters, change, before, after):
    index, locations, name = shared
    for _ in range(2):  # the second query reuses what the first read
        assert ids_of(hits(index, filters)) == before
    change_elsewhere(locations, name, change)
    assert ids_of(hits(index, filters)) == after
    assert hits(index, filters) == hits(open_index(tv, locations, name), filters)


# Filters of every kind pre-filtering judges: kept lists of one, some, all
# or none, fields without summaries, and filters it cannot judge.
FILTERS = [
    {"color": "red"},
    {"color": {"$in": ["blue", "green"]}},
    {"color": "none-such"},
    {"n": {"$lt": 5}},
    {"n": {"$gte": 19}},
    {"$or": [{"color": "red"}, {"n": 3}]},
    {"$and": [{"color": "green"}, {"n": {"$gt": 10}}]},
    {"absent": {"$exists": False}},
    {"absent": 1},
    {"$not": {"color": "red"}},
]


def test_reused_judgements_answer_as_fresh_ones_before_and_after_another_process_writes(tv, shared):
    index, locations, name = shared
    # Each filter twice, interleaved, so that later ones reuse summaries and
    # judgements earlier ones left.
    first = [hits(index, filters) for filters in FILTERS]
    assert [hits(index, filters) for filters in FILTERS] == first
    fresh = open_index(tv, locations, name)
    assert [hits(fresh, filters) for filters in FILTERS] == first
    matched = [len(ids_of(found)) for found in first]
    assert 0 in matched and max(matched) > 0
    change_elsewhere(locations, name, {"upsert": [near(c, 9, f"new-{c}", {"color": "violet", "n": 100 + c, "absent": 1})
                                                  for c in range(LISTS)]})
    again = [hits(index, filters) for filters in FILTERS]
    assert again == [hits(open_index(tv, locations, name), filters) for filters in FILTERS]
    assert again != first
