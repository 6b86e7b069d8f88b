"""Filtered queries on a trained index: the per-list field summaries let it
skip lists, yet probing every list answers exactly as the untrained index
does, in memory and on PostgreSQL (where the summaries outlive the object)."""
import numpy as np
import pytest

from conftest import KEY
import pg_support

DIM, LISTS, PER_CLUSTER = 4, 3, 20

FILTERS = [
    {"color": "red"},
    {"color": {"$in": ["blue", "é"]}},
    {"n": {"$gt": 12}},
    {"n": {"$lte": 2}},
    {"n": {"$eq": 7.0}},
    {"color": {"$exists": False}},
    {"color": {"$nin": ["red"]}},
    {"$not": {"color": "red"}},
    {"$nor": [{"n": {"$lt": 30}}]},
    {"$or": [{"n": 1}, {"color": "green"}]},
    {"$and": [{"color": "red"}, {"n": {"$gte": 5}}]},
    {"tags": "x"},
    {"meta.ok": True},
    {"color": {"$regex": "^r"}},
    {"n": {"$type": "number"}},
]


def items():
    """Three clusters; color follows the cluster, n and the rest do not."""
    rng = np.random.default_rng(3)
    centres = np.eye(DIM, dtype=np.float32)[:LISTS] * 50
    vectors, metadata = [], []
    for c in range(LISTS):
        for k in range(PER_CLUSTER):
            i = c * PER_CLUSTER + k
            vectors.append(centres[c] + rng.normal(size=DIM).astype(np.float32))
            if i % 7 == 3:
                metadata.append(None)
                continue
            doc = {"color": ["red", "blue", "é"][c], "n": int(rng.integers(0, 40))}
            if i % 4 == 0:
                doc["tags"] = ["x", "y"] if i % 8 == 0 else []
            if i % 5 == 0:
                doc["meta"] = {"ok": bool(i % 10 == 0)}
            metadata.append(doc)
    return np.array(vectors, dtype=np.float32), metadata


def add(index, vectors, metadata, first=0):
    index.upsert([{"id": f"i{i}", "vector": v.tolist(), **({"metadata": m} if m else {})}
                  for i, (v, m) in enumerate(zip(vectors, metadata), start=first)])


def answers(index, queries, filters):
    return [[hit["id"] for hit in hits]
            for hits in index.query(queries, top_k=len(queries) * PER_CLUSTER, n_probes=LISTS, filters=filters)]


@pytest.fixture(scope="module")
def twins():
    import tavreldb_lite as tv

    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    vectors, metadata = items()
    untrained = client.create_index("untrained", KEY, tv.IndexIVFFlat(DIM, LISTS))
    trained = client.create_index("trained", KEY, tv.IndexIVFFlat(DIM, LISTS))
    add(untrained, vectors, metadata)
    add(trained, vectors[:40], metadata[:40])
    trained.train()
    add(trained, vectors[40:], metadata[40:], first=40)  # upserts into the trained index keep summaries too
    return untrained, trained, vectors[[0, 25, 50]]


@pytest.mark.parametrize("filters", FILTERS, ids=[str(f) for f in FILTERS])
def test_trained_answers_as_untrained_when_every_list_is_probed(twins, filters):
    untrained, trained, queries = twins
    assert answers(trained, queries, filters) == answers(untrained, queries, filters)


def test_a_correlated_filter_probes_only_lists_that_may_match(twins):
    _, trained, queries = twins
    # One probe per query: only the red cluster's list is left to probe, so
    # every query finds red items, even the ones far from that cluster.
    hits = trained.query(queries, top_k=100, n_probes=1, filters={"color": "red"}, include=["metadata"])
    assert len(hits) == len(queries)
    for per_query in hits:
        assert per_query and all(hit["metadata"]["color"] == "red" for hit in per_query)


def test_summaries_stored_in_postgres_serve_a_reopened_index(tv):
    conn = pg_support.connection_string()
    index_table, config_table = pg_support.fresh_table("pre_idx"), pg_support.fresh_table("pre_cfg")
    locations = pg_support.locations(tv, conn, index_table, config_table)
    vectors, metadata = items()
    index = tv.Client(*locations).create_index("pre", KEY, tv.IndexIVFFlat(DIM, LISTS))
    add(index, vectors, metadata)
    index.train()
    del index
    reopened = tv.Client(*locations).load_index("pre", KEY)
    memory = tv.DBConfig("memory")
    untrained = tv.Client(memory, memory, memory).create_index("u", KEY, tv.IndexIVFFlat(DIM, LISTS))
    add(untrained, vectors, metadata)
    queries = vectors[[0, 25, 50]]
    for filters in FILTERS:
        assert answers(reopened, queries, filters) == answers(untrained, queries, filters), filters


@pytest.mark.parametrize("trained_at", [60, 40], ids=["all-items-before", "some-items-after"])
def test_train_and_serialize_keeping_the_index_loses_no_match(tv, twins, trained_at):
    # The items stored before training stay in list 0 without summaries;
    # every filtered query still finds each of them when every list is probed.
    untrained, _, queries = twins
    memory = tv.DBConfig("memory")
    index = tv.Client(memory, memory, memory).create_index("kept", KEY, tv.IndexIVFFlat(DIM, LISTS))
    vectors, metadata = items()
    add(index, vectors[:trained_at], metadata[:trained_at])
    index.train_and_serialize(vectors, delete_index=False)
    if trained_at < len(vectors):
        add(index, vectors[trained_at:], metadata[trained_at:], first=trained_at)
    for filters in FILTERS + [{"n": {"$gte": 0}}]:
        assert answers(index, queries, filters) == answers(untrained, queries, filters), filters
