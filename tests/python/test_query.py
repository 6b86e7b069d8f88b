"""EncryptedIndex.query: the exhaustive answer of an untrained index (against
NumPy in float64), result shapes, input refusals with their exact texts,
text queries through the embedding model, and thread counts."""
import gc
import re
import threading

import numpy as np
import pytest

from conftest import KEY, NOT_CONNECTED
from serialized_bytes import serialized_index

NO_QUERY = "Provide at least one: query_vector or query_contents."
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model."
)
NOT_TEXT = "'query_contents' must be of type `str` for auto-embedding."
ARRAY_RANK = "query_vector must be a 1D or 2D NumPy array."
VECTOR_KIND = "query_vector must be a 1D or 2D NumPy array or List[List[float]]."
NOT_LOGICAL = "The top-level filter must be one of: $and, $or, $nor, $not."
NO_SIGNATURE = "EncryptedIndex.query(): incompatible function arguments"
METRICS = ["cosine", "euclidean", "squared_euclidean"]


def exhaustive(items, ids, queries, metric, k):
    """Each query's k nearest (id, distance), by float64 arithmetic, ties by id."""
    x = np.asarray(items, dtype=np.float64)
    q = np.asarray(queries, dtype=np.float64)
    if metric == "cosine":
        norms = np.linalg.norm(q, axis=1)[:, None] * np.linalg.norm(x, axis=1)[None, :]
        safe = np.where(norms == 0, 1.0, norms)
        distances = np.where(norms == 0, 1.0, 1.0 - (q @ x.T) / safe)
    else:
        distances = ((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=-1)
        if metric == "euclidean":
            distances = np.sqrt(distances)
    answers = []
    for row in distances:
        order = sorted(range(len(ids)), key=lambda i: (row[i], ids[i]))[:k]
        answers.append([(ids[i], row[i]) for i in order])
    return answers


def assert_hits(hits, expected):
    assert [hit["id"] for hit in hits] == [item_id for item_id, _ in expected]
    assert [hit["distance"] for hit in hits] == pytest.approx([d for _, d in expected], rel=1e-5, abs=1e-6)


@pytest.fixture
def filled(index):
    """The dimension-4 index holding five items, two with metadata."""
    index.upsert([
        {"id": "a", "vector": [1, 0, 0, 0], "metadata": {"lang": "en", "n": 1}},
        {"id": "b", "vector": [0, 1, 0, 0]},
        {"id": "c", "vector": [0, 0, 1, 0], "metadata": {"tags": ["x", "é"]}},
        {"id": "d", "vector": [0, 0, 0, 1]},
        {"id": "e", "vector": [1, 1, 1, 1]},
    ])
    return index


@pytest.mark.parametrize("metric", METRICS)
def test_untrained_query_is_the_exhaustive_answer(tv, client, metric):
    rng = np.random.default_rng(5)
    items = rng.normal(size=(300, 16)).astype(np.float32)
    ids = [f"item-{i}" for i in range(300)]
    # Four copies of one vector, stored out of id order: ties inside the top k.
    twin = items[7]
    for pos, twin_id in zip((20, 90, 150, 260), ("twin-d", "twin-b", "twin-a", "twin-c")):
        items[pos] = twin
        ids[pos] = twin_id
    index = client.create_index("exact", KEY, tv.IndexIVFFlat(16, 8, metric))
    index.upsert(ids, items)
    queries = np.vstack([twin, rng.normal(size=(5, 16)).astype(np.float32)])
    results = index.query(queries, top_k=10, n_probes=3, greedy=True)  # probes mean nothing yet
    for hits, expected in zip(results, exhaustive(items, ids, queries, metric, 10), strict=True):
        assert_hits(hits, expected)
    assert [hit["id"] for hit in results[0][:5]] == ["item-7", "twin-a", "twin-b", "twin-c", "twin-d"]


def hit_ids(result):
    return [hit["id"] for hit in result]


# (query_vector, extra keyword arguments, the answer's shape as nested id lists)
SHAPES = [
    (np.array([1, 0, 0, 0], dtype=np.float32), {}, ["a", "b"]),
    (np.array([[1, 0, 0, 0]], dtype=np.float32), {}, [["a", "b"]]),
    (np.array([[1, 0, 0, 0], [0, 0, 1, 0]], dtype=np.float32), {}, [["a", "b"], ["c", "a"]]),
    (np.array([[1, 9, 0, 9, 0, 9, 0, 9]], dtype=np.float32)[:, ::2], {}, [["a", "b"]]),
    (np.array([1, 0, 0, 0], dtype="=f4"), {}, ["a", "b"]),
    ([[1, 0, 0, 0]], {}, ["a", "b"]),
    ([[1.0, 0.0, 0.0, 0.0], [0, 0, 1, 0]], {}, [["a", "b"], ["c", "a"]]),
    ([(1, 0, 0, 0)], {}, ["a", "b"]),
    ([np.array([1, 0, 0, 0], dtype=np.float64)], {}, ["a", "b"]),
    ([np.array([1, 0, 0, 0], dtype=np.int64), (0, 0, 1, 0)], {}, [["a", "b"], ["c", "a"]]),
    (type("Rows", (list,), {})([[1, 0, 0, 0]]), {}, ["a", "b"]),
    ([[1, 0, 0, 0]], {"query_contents": "ignored when a vector is given"}, ["a", "b"]),
    ([[1, 0, 0, 0]], {"top_k": 0}, []),
    ([[1, 0, 0, 0], [0, 1, 0, 0]], {"top_k": 0}, [[], []]),
    ([[1, 0, 0, 0]], {"top_k": 9}, ["a", "b", "c", "d", "e"]),
    ([[1, 0, 0, 0]], {"top_k": 2**64 - 1}, ["a", "b", "c", "d", "e"]),
    ([[1, 0, 0, 0]], {"filters": {}, "n_probes": 0}, ["a", "b"]),
    ([[1, 0, 0, 0]], {"include": []}, ["a", "b"]),
]


@pytest.mark.parametrize("query_vector,kwargs,expected", SHAPES)
def test_result_shapes(filled, query_vector, kwargs, expected):
    result = filled.query(query_vector, **dict({"top_k": 2}, **kwargs))
    assert isinstance(result, list)
    if expected and isinstance(expected[0], list):
        assert [hit_ids(hits) for hits in result] == expected
    else:
        assert hit_ids(result) == expected


NOT_A_VECTOR = "query_vector must be a list of vectors, List[List[float]]; element {} ({}) is not a sequence of numbers"

# (positional and keyword arguments, exception type, message: exact, or a prefix when it ends in "...")
REFUSALS = [
    (([1.0, 0.0, 0.0, 0.0],), {}, RuntimeError, NOT_A_VECTOR.format(0, "float")),
    (([[1, 0, 0, 0], 1.0],), {}, RuntimeError, NOT_A_VECTOR.format(1, "float")),
    (([["a", "b", "c", "d"]],), {}, RuntimeError, NOT_A_VECTOR.format(0, "list")),
    (([None],), {}, RuntimeError, NOT_A_VECTOR.format(0, "NoneType")),
    ((np.zeros((1, 4), dtype=np.float64),), {}, ValueError, "query vectors must be float32; got float64"),
    ((np.zeros(4, dtype=np.float64),), {}, ValueError, "query vectors must be float32; got float64"),
    ((np.zeros((1, 4), dtype=">f4"),), {}, ValueError, "query vectors must be float32; got >f4"),
    ((np.zeros((1, 4), dtype=np.float16),), {}, ValueError, "query vectors must be float32; got float16"),
    ((((1, 0, 0, 0),),), {}, ValueError, VECTOR_KIND),
    (("abcd",), {}, ValueError, VECTOR_KIND),
    ((5,), {}, ValueError, VECTOR_KIND),
    ((np.zeros((1, 1, 4), dtype=np.float32),), {}, TypeError, ARRAY_RANK),
    ((np.array(1.0, dtype=np.float32),), {}, TypeError, ARRAY_RANK),
    (([],), {}, ValueError, "Query vectors cannot be empty."),
    ((np.zeros((0, 4), dtype=np.float32),), {}, ValueError, "Query vectors cannot be empty."),
    (([[]],), {}, ValueError, "The dimension of the vectors provided (0) doesn't match the index configuration (4)."),
    (([[1, 2, 3]],), {}, ValueError, "The dimension of the vectors provided (3) doesn't match the index configuration (4)."),
    ((np.zeros(5, dtype=np.float32),), {}, ValueError,
     "The dimension of the vectors provided (5) doesn't match the index configuration (4)."),
    (([[1, 2, 3, 4], [1, 2, 3]],), {}, ValueError, "All vectors must have the same length: row 1 has 3 values, row 0 has 4."),
    ((), {}, ValueError, NO_QUERY),
    ((None, None), {}, ValueError, NO_QUERY),
    ((), {"query_contents": "a text"}, ValueError, NO_MODEL),
    ((), {"query_contents": 5}, ValueError, NO_MODEL),
    (([[1, 0, 0, 0]],), {"filters": {"$eq": 1}}, ValueError, NOT_LOGICAL),
    (([[1, 0, 0, 0]],), {"filters": {"s": {1}}}, ValueError,
     "Failed to serialize filters to JSON: TypeError: Object of type set is not JSON serializable"),
    (([[1, 0, 0, 0]],), {"top_k": -1}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"top_k": 2**64}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"top_k": 1.5}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"n_probes": -1}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"filters": None}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"filters": [("a", 1)]}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"include": "distance"}, TypeError, NO_SIGNATURE + "..."),
    (([[1, 0, 0, 0]],), {"include": [1]}, TypeError, NO_SIGNATURE + "..."),
]


@pytest.mark.parametrize("args,kwargs,error,message", REFUSALS)
def test_refusals(filled, args, kwargs, error, message):
    with pytest.raises(error) as err:
        filled.query(*args, **kwargs)
    assert type(err.value) is error
    if message.endswith("..."):
        assert str(err.value).startswith(message[:-3])
    else:
        assert str(err.value) == message


def test_dimension_refusal_is_logged(filled, capfd):
    with pytest.raises(ValueError):
        filled.query([[1, 2, 3]])
    text = "The dimension of the vectors provided (3) doesn't match the index configuration (4)."
    assert re.search(r"\[ERROR\] " + re.escape(text), capfd.readouterr().err)


def test_hits_carry_metadata_only_when_asked(filled):
    hits = filled.query([[1, 0, 1, 0]], top_k=5)
    assert [list(hit) for hit in hits] == [["id", "distance", "metadata"]] * 5
    by_id = {hit["id"]: hit for hit in hits}
    assert by_id["a"]["metadata"] == {"lang": "en", "n": 1}
    assert by_id["c"]["metadata"] == {"tags": ["x", "é"]}
    assert by_id["b"]["metadata"] == {}
    assert all(isinstance(hit["distance"], float) and isinstance(hit["id"], str) for hit in hits)
    for include in ([], ["distance"], ["bogus", "distance", "distance"]):
        without = filled.query([[1, 0, 1, 0]], top_k=5, include=include)
        assert [hit["metadata"] for hit in without] == [{}] * 5
        assert [hit["distance"] for hit in without] == [hit["distance"] for hit in hits]
    repeated = filled.query([[1, 0, 1, 0]], top_k=5, include=("metadata", "other", "metadata"))
    assert repeated == hits


@pytest.mark.parametrize("collector_on", [True, False])
def test_query_leaves_the_garbage_collector_as_it_found_it(filled, collector_on):
    # The answer is built with the collector paused; its state comes back,
    # also when the query is refused, and each hit keeps a metadata dict of
    # its own.
    was_on = gc.isenabled()
    try:
        gc.enable() if collector_on else gc.disable()
        hits = filled.query(np.ones((3, 4), dtype=np.float32), top_k=5)
        assert gc.isenabled() == collector_on
        with pytest.raises(ValueError):
            filled.query(np.ones((3, 5), dtype=np.float32), top_k=5)
        assert gc.isenabled() == collector_on
    finally:
        gc.enable() if was_on else gc.disable()
    assert [len(row) for row in hits] == [5, 5, 5]
    metadata = [hit["metadata"] for row in hits for hit in row]
    assert len({id(m) for m in metadata}) == len(metadata)
    assert gc.is_tracked(hits) and all(gc.is_tracked(hit) for row in hits for hit in row)


@pytest.mark.parametrize("filters", [{}, type("Filters", (dict,), {})()])
def test_empty_filters_search_everything(filled, filters):
    assert hit_ids(filled.query([[0, 0, 0, 1]], top_k=5, filters=filters)) == ["d", "a", "b", "c", "e"]


def test_fewer_items_than_top_k(index):
    index.upsert(["x", "y", "z"], np.eye(3, 4, dtype=np.float32))
    assert [len(hits) for hits in index.query(np.ones((2, 4), dtype=np.float32), top_k=10)] == [3, 3]


def test_deleted_items_never_appear(filled):
    filled.delete(["a", "e"])
    assert hit_ids(filled.query([[1, 0, 0, 0]], top_k=10)) == ["b", "c", "d"]  # all at the same distance


def test_query_on_a_deleted_index(tv, client, models, capfd, restore_logger):
    index = client.create_index("gone", KEY, tv.IndexIVFFlat(4, 2), embedding_model="stub-4")
    index.delete_index()
    models.reset()
    capfd.readouterr()
    for kwargs in ({"query_vector": [[1, 0, 0, 0]]}, {"query_contents": "a text"}):
        with pytest.raises(ValueError) as err:
            index.query(**kwargs)
        assert str(err.value) == NOT_CONNECTED
        assert re.search(r"\[CRITICAL\] " + re.escape(NOT_CONNECTED), capfd.readouterr().err)
    assert models.constructions == 0


# -- text queries through the stand-in embedding package ----------------------


@pytest.fixture
def embedded(tv, client, models):
    index = client.create_index("texts", KEY, tv.IndexIVFFlat(8, 2, "cosine"), embedding_model="stub-8")
    index.upsert([{"id": text, "contents": text} for text in ("red apple", "green pear", "blue sky")])
    models.reset()
    return index


def test_text_query_embeds_the_text_once(embedded, models):
    hits = embedded.query(query_contents="blue sky", top_k=3)
    assert hit_ids(hits)[0] == "blue sky"
    assert hits[0]["distance"] == pytest.approx(0.0, abs=1e-6)
    assert models.constructions == 1
    assert models.encode_calls == [("blue sky", {"convert_to_numpy": False})]
    by_vector = embedded.query(models.embed("blue sky", 8), top_k=3)
    assert hits == by_vector


def test_text_query_refusals(embedded, models):
    with pytest.raises(ValueError) as err:
        embedded.query(query_contents=b"bytes")
    assert str(err.value) == NOT_TEXT
    assert models.constructions == 1  # the model is loaded before the type test
    models.FAIL_ENCODE = True
    with pytest.raises(RuntimeError) as err:
        embedded.query(query_contents="text")
    assert str(err.value) == "Failed to encode query_contents: RuntimeError: the encoder failed"
    models.FAIL_LOAD = True
    with pytest.raises(RuntimeError) as err:
        embedded.query(query_contents="text")
    assert str(err.value) == "Failed to load embedding model: OSError: no model named stub-8"


def test_text_query_without_a_model_loads_none(filled, models):
    with pytest.raises(ValueError) as err:
        filled.query(query_contents="a text")
    assert str(err.value) == NO_MODEL
    assert models.constructions == 0


# -- trained indexes from serialized bytes, threads ---------------------------


def routed_index(tv, client, name):
    """A trained index of lists around (0, 0) and (10, 10), with three items."""
    index = client.load_serialized_index(serialized_index(name, 2, 2, centroids=[[0.0, 0.0], [10.0, 10.0]]), KEY)
    index.upsert(["near0", "near1", "also0"], np.array([[1, 1], [9, 9], [2, 1]], dtype=np.float32))
    return index


def test_upsert_into_a_loaded_trained_index_assigns_lists(tv, client):
    index = routed_index(tv, client, "routed")
    assert index.is_trained()
    assert hit_ids(index.query([[0, 0]], n_probes=1)) == ["near0", "also0"]
    assert hit_ids(index.query([[10, 10]], n_probes=1)) == ["near1"]
    assert hit_ids(index.query([[0, 0]], n_probes=2)) == ["near0", "also0", "near1"]
    # Greedy widening takes lists another query of the batch fetched anyway.
    assert [hit_ids(h) for h in index.query([[0, 0], [10, 10]], n_probes=1, greedy=True)] == [
        ["near0", "also0", "near1"], ["near1", "also0", "near0"]]


def test_same_results_with_one_and_eight_threads(tv):
    memory = tv.DBConfig("memory")
    rng = np.random.default_rng(9)
    items = rng.normal(size=(400, 12)).astype(np.float32)
    queries = rng.normal(size=(30, 12)).astype(np.float32)
    centroids = rng.normal(size=(6, 12)).tolist()
    data = serialized_index("threads", 12, 6, "Cosine", centroids=centroids)
    answers = []
    for threads in (1, 8):
        client = tv.Client(memory, memory, memory, cpu_threads=threads)
        index = client.load_serialized_index(data, KEY)
        index.upsert([f"i{k}" for k in range(400)], items)
        answers.append(index.query(queries, top_k=15, n_probes=2, greedy=True))
    one, eight = answers
    for hits_one, hits_eight in zip(one, eight, strict=True):
        assert hit_ids(hits_one) == hit_ids(hits_eight)
        assert [h["distance"] for h in hits_one] == pytest.approx([h["distance"] for h in hits_eight], rel=1e-6)


def test_queries_from_threads_during_training(tv, client):
    rng = np.random.default_rng(3)
    items = rng.normal(size=(600, 8)).astype(np.float32)
    ids = [f"t{i}" for i in range(600)]
    index = client.create_index("busy", KEY, tv.IndexIVFFlat(8, 4))
    index.upsert(ids, items)
    queries = items[:4]
    expected = exhaustive(items, ids, queries, "euclidean", 5)
    errors = []

    def asker():
        try:
            for _ in range(20):
                # Every list probed: the same answer before and after training.
                for hits, answer in zip(index.query(queries, top_k=5, n_probes=4), expected, strict=True):
                    assert_hits(hits, answer)
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=asker) for _ in range(3)]
    for thread in threads:
        thread.start()
    index.train()
    for thread in threads:
        thread.join()
    assert errors == []
    assert index.is_trained()


def test_cached_lists_give_the_same_answers(tv, client):
    rng = np.random.default_rng(11)
    items = rng.normal(size=(200, 6)).astype(np.float32)
    ids = [f"c{i}" for i in range(200)]
    index = client.create_index("cached", KEY, tv.IndexIVFFlat(6, 4), max_cache_size=2)
    index.upsert(ids, items)
    queries = items[:5] + 0.1
    expected = exhaustive(items, ids, queries, "euclidean", 8)
    for _ in range(2):  # the second round is served from the cache
        for hits, answer in zip(index.query(queries, top_k=8), expected, strict=True):
            assert_hits(hits, answer)
    index.train()
    index.delete(["c0", "c1"])
    kept = exhaustive(items[2:], ids[2:], queries, "euclidean", 8)
    for _ in range(3):
        for hits, answer in zip(index.query(queries, top_k=8, n_probes=4), kept, strict=True):
            assert_hits(hits, answer)


class Shrinker:
    """A number whose conversion to float empties the list of rows."""

    def __init__(self, rows, value):
        self.rows, self.value = rows, value

    def __float__(self):
        self.rows.clear()
        return self.value


def test_rows_changed_while_they_are_read_are_queried_as_given(filled):
    rows = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]]
    expected = filled.query(rows, top_k=3)
    meddled = [list(row) for row in rows]
    meddled[0][0] = Shrinker(meddled, 1.0)
    assert filled.query(meddled, top_k=3) == expected
    assert meddled == []
