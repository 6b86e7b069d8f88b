"""EncryptedIndex.train and train_and_serialize: recall of trained queries
against the exhaustive answer on seeded clustered data, the refusals with
their exact texts, the serialized bytes and the index loaded from them, and
the README example."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import KEY, NOT_CONNECTED

HERE = os.path.dirname(os.path.abspath(__file__))
TOO_FEW = "Number of embeddings is less than the number of clusters. Please ingest more data before training."
NO_SIGNATURE = "incompatible function arguments"


def clustered(n_clusters, per_cluster, dimension, seed):
    """Well-separated clusters, in cluster order, and their centres."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(n_clusters, dimension)).astype(np.float32)
    points = np.repeat(centres, per_cluster, axis=0) + rng.normal(scale=0.6, size=(n_clusters * per_cluster, dimension))
    return points.astype(np.float32), centres


def exhaustive_ids(items, queries, k):
    """Each query's k nearest item positions by float64 Euclidean distance."""
    distances = ((queries[:, None, :].astype(np.float64) - items[None, :, :]) ** 2).sum(axis=-1)
    return [list(np.argsort(row, kind="stable")[:k]) for row in distances]


def recalls(results, truth, ids):
    return [len({hit["id"] for hit in hits} & {ids[i] for i in nearest}) / len(nearest)
            for hits, nearest in zip(results, truth, strict=True)]


@pytest.fixture(scope="module")
def trained():
    """An index of 16 lists trained on 16 clusters of 50 points, with
    queries half way between two clusters and their true 100 nearest."""
    import tavreldb_lite as tv

    memory = tv.DBConfig("memory")
    index = tv.Client(memory, memory, memory).create_index("recall", KEY, tv.IndexIVFFlat(16, 16))
    items, centres = clustered(16, 50, 16, seed=1)
    ids = [f"p{i}" for i in range(len(items))]
    index.upsert(ids, items)
    index.train()
    rng = np.random.default_rng(2)
    pairs = rng.choice(16, size=(24, 2), replace=True)
    queries = ((centres[pairs[:, 0]] + centres[pairs[:, 1]]) / 2 + rng.normal(scale=0.3, size=(24, 16)))
    queries = queries.astype(np.float32)
    return index, ids, queries, exhaustive_ids(items, queries, 100)


def test_recall_rises_with_probes_and_is_exact_with_every_list(trained):
    index, ids, queries, truth = trained
    assert index.is_trained()
    by_probes = {n: recalls(index.query(queries, top_k=100, n_probes=n), truth, ids) for n in (1, 2, 4, 8, 16)}
    for fewer, more in ((1, 2), (2, 4), (4, 8), (8, 16)):
        assert all(a <= b for a, b in zip(by_probes[fewer], by_probes[more]))
    # The 100 nearest of a point between two clusters of 50 do not fit in one list.
    assert np.mean(by_probes[1]) < np.mean(by_probes[2])
    assert by_probes[16] == [1.0] * len(queries)
    assert by_probes[16] == recalls(index.query(queries, top_k=100, n_probes=10**6), truth, ids)


def test_every_list_probed_equals_the_exhaustive_answer(trained):
    index, ids, queries, truth = trained
    for hits, nearest in zip(index.query(queries, top_k=100, n_probes=16), truth, strict=True):
        assert [hit["id"] for hit in hits] == [ids[i] for i in nearest]


@pytest.mark.parametrize("n_probes", [1, 2, 4])
def test_greedy_batches_do_at_least_as_well(trained, n_probes):
    index, ids, queries, truth = trained
    plain = recalls(index.query(queries, top_k=100, n_probes=n_probes), truth, ids)
    greedy = recalls(index.query(queries, top_k=100, n_probes=n_probes, greedy=True), truth, ids)
    assert all(g >= p for g, p in zip(greedy, plain))
    if n_probes == 1:
        assert np.mean(greedy) > np.mean(plain)


def test_training_keeps_every_item(tv, client):
    index = client.create_index("kept", KEY, tv.IndexIVFFlat(4, 3))
    items, _ = clustered(3, 10, 4, seed=4)
    index.upsert([{"id": f"k{i}", "vector": items[i].tolist(), "contents": f"text {i}",
                   "metadata": {"i": i} if i % 3 else None} for i in range(30)])
    before = index.get([f"k{i}" for i in range(30)])
    index.train(batch_size=8, max_iters=5)
    assert index.is_trained()
    assert index.get([f"k{i}" for i in range(30)]) == before
    assert len(index.query(items[0], top_k=100, n_probes=3)) == 30


# (what happens first, train's arguments, exception type, message)
TRAIN_REFUSALS = [
    ("train", {}, RuntimeError, "Index has already been trained."),
    ("nothing", {"max_memory": 2**64 - 1}, ValueError, TOO_FEW),
    ("delete_index", {}, RuntimeError, NOT_CONNECTED),
    ("nothing", {"batch_size": -1}, TypeError, NO_SIGNATURE),
    ("nothing", {"tolerance": "small"}, TypeError, NO_SIGNATURE),
]


@pytest.mark.parametrize("before,kwargs,error,message", TRAIN_REFUSALS)
def test_train_refusals(tv, client, capfd, restore_logger, before, kwargs, error, message):
    index = client.create_index("refused", KEY, tv.IndexIVFFlat(2, 4))
    index.upsert(["a", "b", "c"], np.eye(3, 2, dtype=np.float32))
    if before == "train":
        index.upsert(["d"], np.ones((1, 2), dtype=np.float32))
        index.train()
    elif before == "delete_index":
        index.delete_index()
    trained = index.is_trained()
    capfd.readouterr()
    with pytest.raises(error) as err:
        index.train(**kwargs)
    assert type(err.value) is error
    assert message in str(err.value)
    if error is not TypeError:
        level = "CRITICAL" if message == NOT_CONNECTED else "ERROR"
        assert re.search(r"\[" + level + r"\] " + re.escape(message), capfd.readouterr().err)
    assert index.is_trained() == trained


def test_train_with_as_many_items_as_lists(tv, client):
    index = client.create_index("exact-count", KEY, tv.IndexIVFFlat(2, 3, "cosine"))
    index.upsert(["a", "b", "c"], np.array([[1, 0], [0, 1], [-1, -1]], dtype=np.float32))
    index.train()
    assert [hit["id"] for hit in index.query([[1, 0.1]], top_k=1, n_probes=3)] == ["a"]


# -- train_and_serialize ---------------------------------------------------------


def centroid_rows_in(data, vectors):
    """How many of the vectors appear, byte for byte, in the serialized bytes."""
    return sum(row.tobytes() in data for row in np.unique(vectors, axis=0))


def test_train_and_serialize_defaults_keep_the_seeds(tv, client):
    index = client.create_index("seeded", KEY, tv.IndexIVFFlat(4, 3))
    index.upsert(["a"], np.ones((1, 4), dtype=np.float32))
    vectors, _ = clustered(3, 20, 4, seed=6)
    data = index.train_and_serialize(vectors)
    assert isinstance(data, bytes)
    # No iterations by default: the centroids are three of the training vectors.
    assert centroid_rows_in(data, vectors) == 3
    assert index.is_trained()
    assert index.index_name() == "seeded"
    assert index.get(["a"]) == []  # delete_index defaults to True
    loaded = client.load_serialized_index(data, KEY)
    assert loaded.is_trained()
    assert loaded.index_name() == "seeded"
    assert loaded.index_config() == index.index_config()


def test_train_and_serialize_then_load_and_query(tv, client):
    source = client.create_index("source", KEY, tv.IndexIVFFlat(8, 4, "squared_euclidean"))
    source.upsert(["kept"], np.zeros((1, 8), dtype=np.float32))
    vectors, _ = clustered(4, 30, 8, seed=8)
    data = source.train_and_serialize(vectors.tolist(), batch_size=16, max_iters=20, tolerance=0.5,
                                      max_memory=12345, delete_index=False)
    assert source.get(["kept"], []) == [{"id": "kept"}]
    assert source.is_trained()
    # A trained index trains again and keeps its flag.
    assert source.train_and_serialize(vectors[:5], delete_index=False) != data
    loaded = client.load_serialized_index(data, KEY)
    twin = client.load_serialized_index(data, KEY)
    ids = [f"v{i}" for i in range(len(vectors))]
    loaded.upsert(ids, vectors)
    twin.upsert(ids, vectors)
    queries = vectors[::7] + 0.25
    for n_probes in (1, 2, 4):
        hits = loaded.query(queries, top_k=10, n_probes=n_probes)
        assert hits == twin.query(queries, top_k=10, n_probes=n_probes)
    truth = exhaustive_ids(vectors, queries, 10)
    assert [[hit["id"] for hit in h] for h in loaded.query(queries, top_k=10, n_probes=4)] == \
        [[ids[i] for i in nearest] for nearest in truth]


# (vectors, exception type, message: exact, or a prefix when it ends in "...")
SERIALIZE_REFUSALS = [
    (np.zeros(4, dtype=np.float32), RuntimeError, "Expected a 2D array."),
    (np.zeros((2, 2, 4), dtype=np.float32), RuntimeError, "Expected a 2D array."),
    ("abcd", TypeError, NO_SIGNATURE),
    (None, TypeError, NO_SIGNATURE),
    ([[1, 2, 3, 4], [1, 2]], TypeError, NO_SIGNATURE),
    (np.zeros((0, 4), dtype=np.float32), ValueError, "Training vectors cannot be empty."),
    (np.zeros((3, 5), dtype=np.float32), ValueError,
     "The dimension of the vectors provided (5) doesn't match the index configuration (4)."),
    ([[1, 2, 3]], ValueError, "The dimension of the vectors provided (3) doesn't match the index configuration (4)."),
]


@pytest.mark.parametrize("vectors,error,message", SERIALIZE_REFUSALS)
def test_train_and_serialize_refusals(tv, client, vectors, error, message):
    index = client.create_index("refused", KEY, tv.IndexIVFFlat(4, 2))
    index.upsert(["a"], np.ones((1, 4), dtype=np.float32))
    with pytest.raises(error) as err:
        index.train_and_serialize(vectors)
    assert type(err.value) is error
    if error is TypeError:
        assert NO_SIGNATURE in str(err.value)
    else:
        assert str(err.value) == message
    assert not index.is_trained()
    assert index.get(["a"], []) == [{"id": "a"}]


def test_train_and_serialize_on_a_deleted_index(tv, client, capfd, restore_logger):
    index = client.create_index("gone", KEY, tv.IndexIVFFlat(4, 2))
    index.delete_index()
    capfd.readouterr()
    with pytest.raises(ValueError) as err:
        index.train_and_serialize(np.ones((3, 4), dtype=np.float32))
    assert str(err.value) == NOT_CONNECTED
    assert re.search(r"\[CRITICAL\] " + re.escape(NOT_CONNECTED), capfd.readouterr().err)


def test_readme_example_trains_and_queries():
    root = os.path.dirname(os.path.dirname(HERE))
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "quickstart.py")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "trained: True" in run.stdout
    hits = [line for line in run.stdout.splitlines() if line.startswith("hits: ")]
    assert len(hits) == 2
    assert hits[0].startswith("hits: [('point-0', 0.0)")
    assert hits[1].startswith("hits: [('point-1', 0.0)")
