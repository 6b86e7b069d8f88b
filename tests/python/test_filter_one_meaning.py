"""One filter, one meaning: a trained index probing every list answers
every filter as the untrained index does ("$in" operands that are not
arrays, large "$in"s and "$or"s of equalities), an invalid pattern is
refused in both states, the depth limit counts the filter as written, and
a runaway pattern fails its query without holding up another thread."""
import random
import threading

import pytest

from conftest import KEY

LISTS = 4
LANGS = ["en", "fr", "de", "es"]


def items(seed=5, n=80):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        meta = {}
        if rng.random() < 0.8:
            meta["lang"] = rng.choice(LANGS)
        if rng.random() < 0.8:
            meta["n"] = rng.choice([1, 2, 3, 3.0, 4.5, 5, 2**53, 2**53 + 1])
        if rng.random() < 0.3:
            meta["tags"] = rng.sample(LANGS + [1, 2], 2)
        center = [10.0, 0.0] if i % 2 else [0.0, 10.0]
        out.append({"id": f"i{i}", "vector": [center[0] + rng.random(), center[1] + rng.random()], "metadata": meta})
    return out


@pytest.fixture
def pair(tv, client):
    untrained = client.create_index("untrained", KEY, tv.IndexIVFFlat(2, LISTS))
    trained = client.create_index("trained", KEY, tv.IndexIVFFlat(2, LISTS))
    for index in (untrained, trained):
        index.upsert(items())
    trained.train()
    return untrained, trained


def answer(index, filters):
    hits = index.query([[5.0, 5.0]], top_k=1000, n_probes=LISTS, filters=filters)
    return sorted(hit["id"] for hit in hits)


FILTERS = [
    {"lang": {"$in": "en"}},
    {"n": {"$in": 3}},
    {"n": {"$in": 2**53}},
    {"n": {"$in": {"a": 3, "b": "fr"}}},
    {"lang": {"$in": {"a": "de"}}},
    {"$and": [{"lang": {"$in": None}}]},
    {"$and": [{"lang": {"$nin": None}}]},
    {"$or": [{"lang": {"$in": None}}, {"n": 1}]},
    {"n": {"$in": []}},
    {"lang": {"$nin": "en"}},
    {"tags": {"$in": "fr"}},
    {"n": {"$in": list(range(100, 140)) + [3]}},
    {"n": {"$in": [float(x) for x in range(100, 140)] + [2**53 + 1]}},
    {"lang": {"$in": [f"x{i}" for i in range(40)] + ["es"]}},
    {"lang": {"$nin": [f"x{i}" for i in range(40)] + ["es"]}},
    {"$or": [{"lang": f"x{i}"} for i in range(30)] + [{"lang": "de"}, {"n": 4.5}]},
    {"$nor": [{"lang": f"x{i}"} for i in range(30)] + [{"lang": "de"}, {"n": 4.5}]},
]


@pytest.mark.parametrize("filters", FILTERS, ids=[str(f)[:60] for f in FILTERS])
def test_trained_answers_as_untrained(pair, filters):
    untrained, trained = pair
    want = answer(untrained, filters)
    assert answer(trained, filters) == want


def test_operand_shapes_keep_their_meaning(pair):
    untrained, _ = pair
    # A scalar is offered as itself, an object's member values as the values.
    assert answer(untrained, {"lang": {"$in": "en"}}) == answer(untrained, {"lang": "en"})
    assert answer(untrained, {"n": {"$in": {"a": 3, "b": "fr"}}}) == answer(untrained, {"n": {"$in": [3, "fr"]}})
    assert answer(untrained, {"$and": [{"lang": {"$in": None}}]}) == []
    big_or = {"$or": [{"lang": f"x{i}"} for i in range(30)] + [{"lang": "de"}, {"n": 4.5}]}
    assert answer(untrained, big_or) == answer(untrained, {"$or": [{"lang": "de"}, {"n": 4.5}]})


@pytest.mark.parametrize("trained_state", [False, True])
@pytest.mark.parametrize("filters,message", [
    ({"$and": [{"lang": "en"}, {"lang": {"$regex": "("}}]},
     "Invalid regex pattern: (\nError: missing closing parenthesis at offset 1"),
    ({"$or": [{"nothing": {"$regex": "a["}}]},
     "Invalid regex pattern: a[\nError: missing terminating ] for character class at offset 2"),
])
def test_an_invalid_pattern_is_refused_in_both_states(pair, trained_state, filters, message):
    index = pair[1] if trained_state else pair[0]
    with pytest.raises(ValueError) as err:
        index.query([[5.0, 5.0]], top_k=10, n_probes=LISTS, filters=filters)
    assert str(err.value) == message


def nested(levels):
    """A filter of exactly `levels` levels as written, ending in the {"n": 1} shorthand."""
    filters = {"n": 1}  # one level
    depth = 1
    if levels % 2 == 0:
        filters = {"$not": {"$nor": [filters]}}  # three levels, the same meaning
        depth += 3
    while depth < levels:
        filters = {"$and": [filters]}
        depth += 2
    assert depth == levels
    return filters


@pytest.mark.parametrize("trained_state", [False, True])
def test_the_depth_limit_counts_the_filter_as_written(pair, trained_state):
    index = pair[1] if trained_state else pair[0]
    assert answer(index, nested(128)) == answer(pair[0], {"n": 1})
    with pytest.raises(ValueError) as err:
        answer(index, nested(129))
    assert str(err.value) == "Filters nested deeper than 128 levels are not supported."


MB = 1 << 20
RUNAWAY = [
    ("(?:a?){0,1000}\\d", "a" * 101),
    ("^(a+)+$", "a" * 40 + "b"),
    ("^(a|a?)+$", "a" * 40 + "b"),
    ("(?=a*c)", "a" * MB),
    ("(?<=a)(?=a*c)", "a" * MB),
]


@pytest.mark.parametrize("pattern,value", RUNAWAY, ids=[p for p, _ in RUNAWAY])
def test_a_runaway_pattern_fails_while_another_thread_reads(tv, client, pattern, value):
    index = client.create_index("runaway", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([{"id": f"v{i}", "vector": [1.0, 0.0], "metadata": {"s": value}} for i in range(4)])
    failures = []
    started = threading.Event()

    def query():
        started.set()
        try:
            index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": pattern}})
        except ValueError as e:
            failures.append(str(e))

    worker = threading.Thread(target=query)
    worker.start()
    started.wait()
    assert [hit["id"] for hit in index.get(["v0"], include=["metadata"])] == ["v0"]
    worker.join()
    assert failures == [f"Regex pattern exceeded the match limits: {pattern}\nError: match limit exceeded"]


@pytest.mark.parametrize("pattern,value,found", [
    ("\\sy", "x\r\ny", True),
    ("\\s$", "x\r\n", True),
    ("\\W$", "x\r\n", True),
    ("[\\s\\S]$", "x\r\n", True),
    ("x.y", "x\r\ny", False),
])
def test_a_match_starts_at_every_position(tv, client, pattern, value, found):
    index = client.create_index("crlf", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([{"id": "v", "vector": [1.0, 0.0], "metadata": {"s": value}}])
    hits = index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": pattern}})
    assert [hit["id"] for hit in hits] == (["v"] if found else [])
