"""Metadata filters from Python: agreement with an independent evaluator on
random documents and filters, exact filtered answers on untrained and fully
probed trained indexes, regular-expression bounds, and metadata refused at
upsert."""
import json
import random

import numpy as np
import pytest

from conftest import KEY
from filter_reference import FilterError, matches, normalize

METRICS = ["cosine", "euclidean", "squared_euclidean"]

# ---- random documents and filters -----------------------------------------------

FIELDS = ["a", "b", "c", "t", "n.x", "n.y", "n", "$gt"]
STRINGS = ["", "a", "ab", "abc", "ba", "cab", "xyz", "a1", "42", "colour", "color"]
PATTERNS = ["a", "^a", "b$", "a.c", "[ab]+", "^$", "x|y", "\\d", "colou?r", "^(ab|c)", "b{2}", "[^a]"]
TYPES = ["string", "number", "boolean", "array", "object"]


def scalar(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randint(-3, 3)
    if kind == 1:
        return rng.choice([-1.5, 0.0, 0.5, 1.0, 2.0, 2.5, 1e300])
    if kind == 2:
        return rng.choice(STRINGS)
    if kind == 3:
        return rng.choice([True, False])
    if kind == 4:
        return None
    return rng.choice([0, 1, 2**53, -(2**40)])


def value(rng, depth=0):
    roll = rng.random()
    if depth < 2 and roll < 0.15:
        return [value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if depth < 2 and roll < 0.22:
        return {k: value(rng, depth + 1) for k in rng.sample(["x", "y", "z"], rng.randrange(3))}
    return scalar(rng)


def document(rng):
    doc = {}
    for field in ["a", "b", "c", "t", "$gt"]:
        if rng.random() < 0.7:
            doc[field] = value(rng)
    if rng.random() < 0.6:
        doc["n"] = {k: value(rng, 1) for k in rng.sample(["x", "y"], rng.randrange(3))}
    if rng.random() < 0.2:
        doc["n"] = value(rng)
    if rng.random() < 0.1:
        doc["n.x"] = value(rng)
    return doc


def operand(rng, op, rare_errors):
    if op in ("$eq", "$ne"):
        return value(rng)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        return rng.choice([rng.randint(-3, 3), rng.choice([-1.5, 0.5, 2.5]), "a", True]) \
            if rng.random() < 0.2 else rng.choice([-2, -1, 0, 1, 1.5, 2, 3])
    if op == "$exists":
        return rng.choice([1, "yes"]) if rare_errors else rng.choice([True, False])
    if op == "$regex":
        return 3 if rare_errors else rng.choice(PATTERNS)
    if op in ("$in", "$nin"):
        roll = rng.random()
        if roll < 0.1:
            return scalar(rng)
        if roll < 0.15:
            return {"k": scalar(rng), "j": scalar(rng)}
        return [value(rng) for _ in range(rng.randrange(4))]
    return "date" if rare_errors else rng.choice(TYPES)


def condition(rng, operators=1):
    ops = rng.sample(["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"],
                     operators)
    return {op: operand(rng, op, rng.random() < 0.03) for op in ops}


def sub_filter(rng, depth):
    out = {}
    for _ in range(rng.choice([1, 1, 2])):
        roll = rng.random()
        if depth < 3 and roll < 0.3:
            key = rng.choice(["$and", "$or", "$nor", "$not"])
            if key == "$not":
                out[key] = sub_filter(rng, depth + 1)
            else:
                out[key] = [sub_filter(rng, depth + 1) for _ in range(rng.randrange(4))]
        elif roll < 0.4:
            out[rng.choice(FIELDS)] = value(rng)  # shorthand equality
        else:
            out[rng.choice(FIELDS)] = condition(rng, rng.choice([1, 1, 1, 2]))
    return out


def top_filter(rng):
    if rng.random() < 0.5:
        key = rng.choice(["$and", "$or", "$nor", "$not"])
        if key == "$not":
            return {key: sub_filter(rng, 1)}
        return {key: [sub_filter(rng, 1) for _ in range(rng.randrange(4))]}
    field = rng.choice([f for f in FIELDS if not f.startswith("$")])
    cond = condition(rng)
    op = next(iter(cond))
    if cond[op] is None or cond[op] == {}:
        cond[op] = 1
    return {field: cond}


def expected_ids(filters, docs):
    """The ids the reference accepts, or FilterError when some document fails."""
    f = normalize(filters)
    return {f"d{i}" for i, doc in enumerate(docs) if matches(f, doc)}


def filtered_ids(index, filters, n):
    hits = index.query([[0.0, 0.0]], top_k=n, filters=filters)
    return {hit["id"] for hit in hits}


@pytest.mark.parametrize("seed", range(4))
def test_random_filters_agree_with_the_reference(tv, client, seed):
    rng = random.Random(seed)
    docs = [document(rng) for _ in range(40)]
    index = client.create_index(f"diff{seed}", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([{"id": f"d{i}", "vector": [0.0, 0.0], "metadata": doc} for i, doc in enumerate(docs)])
    compared = 0
    for _ in range(200):
        filters = top_filter(rng)
        try:
            want = expected_ids(filters, docs)
        except FilterError:
            with pytest.raises((ValueError, RuntimeError)):
                filtered_ids(index, filters, len(docs))
            continue
        got = filtered_ids(index, filters, len(docs))
        assert got == want, json.dumps(filters)
        compared += 1
    assert compared > 150  # most filters evaluate; the rest must fail on both sides


# ---- exact filtered answers --------------------------------------------------------

def brute_force(items, queries, keep, metric, k):
    x = items[keep].astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "cosine":
        d = 1.0 - (q @ x.T) / (np.linalg.norm(q, axis=1)[:, None] * np.linalg.norm(x, axis=1)[None, :])
    else:
        d = ((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=-1)
        if metric == "euclidean":
            d = np.sqrt(d)
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    ids = np.array([f"item-{i}" for i in keep])
    return [list(ids[row]) for row in order], np.take_along_axis(d, order, axis=1)


N_ITEMS = 600


def item_metadata(i):
    meta = {"i": i, "score": (i * 37 % 100) / 10.0, "tag": ["red", "green", "blue"][i % 3],
            "tags": [f"t{i % 5}", f"t{i % 7}"]}
    if i % 4 == 0:
        meta["extra"] = {"flag": i % 8 == 0}
    return meta if i % 10 else None


FILTERS = [
    {"tag": "red"},
    {"score": {"$gte": 5}},
    {"tags": {"$in": ["t1", "t6"]}},
    {"$and": [{"tag": {"$ne": "blue"}}, {"score": {"$lt": 3.5}}]},
    {"$or": [{"extra.flag": True}, {"i": {"$lt": 20}}]},
    {"extra": {"$exists": False}},
    {"tag": {"$regex": "^(gr|bl)"}},
    {"$not": {"tags": "t0"}},
]


def filtered_truth(filters):
    f = normalize(filters)
    return [i for i in range(N_ITEMS) if matches(f, item_metadata(i) or {})]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(8)
    items = rng.normal(size=(N_ITEMS, 8)).astype(np.float32)
    queries = rng.normal(size=(5, 8)).astype(np.float32)
    return items, queries


def filled_index(tv, client, items, metric, trained):
    index = client.create_index("exact", KEY, tv.IndexIVFFlat(8, 6, metric))
    index.upsert([{"id": f"item-{i}", "vector": items[i], "metadata": item_metadata(i)} for i in range(N_ITEMS)])
    if trained:
        index.train()
    return index


@pytest.mark.parametrize("trained", [False, True])
@pytest.mark.parametrize("metric", METRICS)
def test_filtered_query_is_the_filtered_brute_force_answer(tv, client, data, metric, trained):
    items, queries = data
    index = filled_index(tv, client, items, metric, trained)
    for filters in FILTERS:
        keep = filtered_truth(filters)
        assert 0 < len(keep) < N_ITEMS
        want_ids, want_distances = brute_force(items, queries, keep, metric, 10)
        results = index.query(queries, top_k=10, n_probes=6, filters=filters)
        for hits, ids, distances in zip(results, want_ids, want_distances, strict=True):
            assert [hit["id"] for hit in hits] == ids, filters
            assert [hit["distance"] for hit in hits] == pytest.approx(list(distances), rel=1e-4, abs=1e-5)
            for hit in hits:
                assert hit["metadata"] == (item_metadata(int(hit["id"][5:])) or {})


@pytest.mark.parametrize("trained", [False, True])
def test_filters_matching_nothing_give_empty_lists(tv, client, data, trained):
    items, queries = data
    index = filled_index(tv, client, items, "euclidean", trained)
    for filters in ({"tag": "purple"}, {"i": {"$gt": 10**6}}, {"$or": []}):
        assert index.query(queries, top_k=10, n_probes=2, filters=filters) == [[]] * len(queries)
        assert index.query(queries[0], top_k=10, n_probes=2, filters=filters) == []


# ---- refusals and bounds ------------------------------------------------------------

QUERY_REFUSALS = [
    ({"price": {"$gt": 1, "$lt": 5}}, ValueError,
     "A single field can only have one condition. Found multiple conditions for field: price"),
    ({"price": {"$foo": 1}}, ValueError, "Unsupported operator: $foo for field: price"),
    ({"price": None}, ValueError, "Invalid query: Operator `$eq` cannot have an empty object or null as a value."),
    ({"a": 1, "b": 2}, ValueError, "The filters argument must contain exactly one top-level filter."),
    ({"x": float("nan")}, ValueError, "Invalid JSON format for filters: [json.exception.parse_error.101]..."),
    ({"x": 10**400}, ValueError, "Invalid JSON format for filters: [json.exception.out_of_range.406]..."),
    ({"name": {"$regex": "("}}, ValueError, "Invalid regex pattern: (\nError: missing closing parenthesis..."),
    ({"name": {"$type": "date"}}, ValueError, "Unsupported type in $type operator: date"),
    ({"name": {"$exists": 1}}, RuntimeError, "[json.exception.type_error.302] type must be boolean, but is number"),
    ({"$and": [5]}, RuntimeError, "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"),
]


@pytest.mark.parametrize("trained", [False, True])
@pytest.mark.parametrize("filters,error,message", QUERY_REFUSALS)
def test_query_refusals(tv, client, data, trained, filters, error, message):
    items, queries = data
    index = client.create_index("refusals", KEY, tv.IndexIVFFlat(8, 2))
    index.upsert([{"id": f"item-{i}", "vector": items[i], "metadata": {"name": "x"}} for i in range(20)])
    if trained:
        index.train()
    with pytest.raises(error) as err:
        index.query(queries, top_k=3, n_probes=2, filters=filters)
    assert type(err.value) is error
    if message.endswith("..."):
        assert str(err.value).startswith(message[:-3]), str(err.value)
    else:
        assert str(err.value) == message


def test_regex_searches_are_bounded(tv, client):
    index = client.create_index("regex", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([
        {"id": "long", "vector": [1.0, 0.0], "metadata": {"s": "x" * (1 << 20) + "foo"}},
        {"id": "longer", "vector": [0.0, 1.0], "metadata": {"s": "y" * (1 << 20)}},
    ])
    assert [hit["id"] for hit in index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": ".*foo"}})] == ["long"]
    index.upsert([{"id": "evil", "vector": [1.0, 1.0], "metadata": {"s": "a" * 40 + "b"}}])
    with pytest.raises(ValueError) as err:
        index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": "^(a+)+$"}})
    assert str(err.value).startswith("Regex pattern exceeded the match limits: ^(a+)+$")


MB = 1 << 20
# Patterns without a required literal over megabyte values (every start
# position scans the rest of the value), and backtracking patterns each
# item of which stays below the match limit.
REGEX_WORK = [
    ("(?=a*c)", ["a" * MB]),
    ("(?<=a)(?=a*c)", ["a" * MB]),
    ("(?=.*\\d)", ["ab" * (MB // 2)]),
    ("[ab]*?(?=x)", ["ab" * (MB // 2)]),
    ("^(a+)+$", ["a" * 18 + "b"] * 400),
    ("^(a|aa)+$", ["a" * 28 + "b"] * 400),
]


@pytest.mark.parametrize("trained", [False, True])
@pytest.mark.parametrize("pattern,values", REGEX_WORK, ids=[p for p, _ in REGEX_WORK])
def test_a_query_s_regex_work_is_bounded_as_a_whole(tv, client, pattern, values, trained):
    index = client.create_index("work", KEY, tv.IndexIVFFlat(2, 2))
    index.upsert([{"id": f"v{i}", "vector": [1.0, float(i % 2)], "metadata": {"s": v}} for i, v in enumerate(values)]
                 + [{"id": "pad", "vector": [0.0, 1.0]}])
    if trained:
        index.train()
    with pytest.raises(ValueError) as err:
        index.query([[1.0, 0.0]], top_k=5, n_probes=2, filters={"s": {"$regex": pattern}})
    assert str(err.value) == f"Regex pattern exceeded the match limits: {pattern}\nError: match limit exceeded"


def test_another_thread_s_get_waits_at_most_for_the_regex_budget(tv, client):
    import threading
    import time

    index = client.create_index("busy", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([{"id": "big", "vector": [1.0, 0.0], "metadata": {"s": "a" * MB}}])
    failures = []

    def query():
        try:
            index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": "(?=a*c)"}})
        except ValueError as e:
            failures.append(str(e))

    worker = threading.Thread(target=query)
    worker.start()
    # The query's thread does the matching: once it has worked a while, it
    # holds the index's lock. (If it has already finished, get() simply runs.)
    busy = time.pthread_getcpuclockid(worker.ident)
    while worker.is_alive() and time.clock_gettime(busy) < 0.05:
        time.sleep(0.001)
    started = time.monotonic()
    assert [hit["id"] for hit in index.get(["big"])] == ["big"]
    waited = time.monotonic() - started
    worker.join()
    assert failures and failures[0].startswith("Regex pattern exceeded the match limits: (?=a*c)")
    # Generous: the budget is about a second; without it the query ran for minutes.
    assert waited < 60


@pytest.mark.parametrize("trained", [False, True])
@pytest.mark.parametrize("metadata,message", [
    # The refusal names the kind of error and its byte, never the metadata.
    ({"x": 10**400}, "Item metadata is not valid JSON: number out of range at byte 407"),
    ({"s": "\ud800"}, "Item metadata is not valid JSON: syntax error while parsing value - invalid string: "
                      "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at byte 14"),
    ({"deep": json.loads("[" * 200 + "]" * 200)}, "Item metadata nested deeper than 128 levels is not supported."),
])
def test_metadata_the_filter_could_not_read_is_refused_at_upsert(tv, client, data, trained, metadata, message):
    items, _ = data
    index = client.create_index("meta", KEY, tv.IndexIVFFlat(8, 2))
    index.upsert([{"id": f"item-{i}", "vector": items[i], "metadata": {"k": i}} for i in range(10)])
    if trained:
        index.train()
    with pytest.raises(ValueError) as err:
        index.upsert([{"id": "ok", "vector": items[11]}, {"id": "bad", "vector": items[12], "metadata": metadata}])
    assert str(err.value) == message
    assert index.get(["ok", "bad"]) == []
    assert len(index.query(items[:1], top_k=50, n_probes=2, filters={"k": {"$gte": 0}})[0]) == 10
