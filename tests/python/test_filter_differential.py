"""Filters over numbers at the edges: integers beyond a double's precision
(2^53 +- 1, 2^63 +- 1, 2^64 - 1, -2^63), the summaries' range sentinels and
their neighbours, -0.0 and 1e308. Untrained answers equal the independent
evaluator's, a trained index probing every list answers as the untrained
one, and no hit at one probe fails its filter. scripts/filter_differential.py
runs the same trial over many more seeds."""
import pytest

import filter_cases
from filter_cases import Trial


@pytest.mark.parametrize("seed", range(4))
def test_random_edge_filters_agree_with_the_reference(tv, client, seed):
    trial = Trial.random(tv, client, seed, n_docs=60)
    for _ in range(120):
        trial.check(filter_cases.top_filter(trial.rng))


# Each case once, whatever the random sample draws: documents and a filter
# some of them match, with the ids the evaluator must give.
CASES = [
    ([{"x": [-9876543211, 9876543211]}], {"x": {"$gt": 0}}, {"d0"}),
    ([{"x": -9876543211}, {"x": 9876543211}], {"x": {"$lt": -1}}, {"d0"}),
    ([{"x": 2**64 - 1}, {"x": -1}], {"x": -1}, {"d1"}),
    ([{"x": 2**64 - 1}, {"x": -1}], {"x": {"$in": [-1]}}, {"d1"}),
    ([{"x": 2**64 - 1}, {"x": -1}], {"x": {"$ne": -1}}, {"d0"}),
    ([{"x": 2**64 - 1}, {"x": -1}], {"x": {"$nin": [2**64 - 1]}}, {"d1"}),
    ([{"x": 2**63}, {"x": -(2**63)}], {"x": {"$eq": -(2**63)}}, {"d1"}),
    ([{"x": 2**53 + 1}, {"x": 2**53}], {"x": {"$gt": 2**53}}, {"d0"}),
    ([{"x": 2**53 + 1}, {"x": 2**53}], {"x": {"$eq": float(2**53)}}, {"d0", "d1"}),
    ([{"x": [2**63 - 1]}, {"x": 2**63 + 1}], {"x": {"$lte": 2**63}}, {"d0"}),
    ([{"x": -0.0}, {"x": 1e308}], {"x": {"$gte": 0}}, {"d0", "d1"}),
]


@pytest.mark.parametrize("docs,filters,want", CASES, ids=[str(c[1]) for c in CASES])
def test_edge_cases_in_every_index(tv, client, docs, filters, want):
    assert filter_cases.expected(filters, docs) == want  # the reference agrees with the case
    trial = Trial.of_documents(tv, client, docs)
    assert trial.check(filters)


def nested(levels, leaf):
    for _ in range(levels):
        leaf = {"x": leaf}
    return leaf


TEXT = "q\"\\/\b\f\n\r\t\x00\x1f\x7f é\u20ac\U0001F600"  # every escape, and beyond ASCII

# Documents whose texts are odd in ways a reader of selected members can
# get wrong (a key written twice, every escape and characters beyond ASCII
# in keys and values, nesting near the limit, integers beyond 64 bits,
# numbers against strings, arrays of every kind), each with filters that
# read those members. Numbers beyond 64 bits are doubles to the index, so
# their filters are ones where that agrees with exact integers.
ODD = [
    ([{1: "first", "1": "last", "x": 0}, {"1": "first", 1: "last"}],
     [{"1": "last"}, {"1": "first"}, {"1": {"$exists": True}}, {"1": {"$in": ["first", 7]}}]),
    ([{"x": TEXT, TEXT: 1}, {"x": TEXT[:-1], "y": TEXT}, {"x": "q\"", "o": {TEXT: TEXT}}],
     [{"x": TEXT}, {TEXT: 1}, {"x": {"$regex": "^q\""}}, {"o." + TEXT: TEXT}, {"y": {"$ne": TEXT}},
      {"x": {"$in": [TEXT, "q\""]}}, {"x": {"$regex": "😀$"}}]),
    ([{"o": nested(126, 1)}, {"o": nested(126, [1, 2])}, {"o": nested(5, 1), "x": nested(126, "deep")}],
     [{"o": {"$exists": True}}, {"o": {"$type": "object"}}, {"o.x.x.x.x.x": 1}, {"x.x": {"$type": "object"}}]),
    ([{"x": 10**30}, {"x": -(10**25)}, {"x": 2**64 + 4096}, {"x": 2**64 - 1}, {"x": -(2**63)}],
     [{"x": {"$gt": 10**29}}, {"x": {"$lt": -(10**24)}}, {"x": {"$gt": 2**64 + 1}}, {"x": {"$type": "number"}},
      {"x": {"$lte": -(2**63)}}, {"x": 2**64 - 1}]),
    ([{"x": "1"}, {"x": 1}, {"x": 1.0}, {"x": True}, {"x": "true"}, {"x": None}, {"y": 1}],
     [{"x": 1}, {"x": "1"}, {"x": {"$in": [1, "true"]}}, {"x": {"$type": "string"}}, {"x": {"$type": "boolean"}},
      {"x": {"$exists": False}}, {"x": {"$nin": ["1", True]}}, {"x": {"$gte": 1}}]),
    ([{"x": [1, "a", None, [2], {"y": 1}, True]}, {"x": []}, {"x": [[]]}, {"x": [{"y": [1]}]}],
     [{"x": 2}, {"x": [2]}, {"x": "a"}, {"x": {"y": 1}}, {"x": {"$type": "array"}}, {"x": {"$in": [None]}},
      {"x": []}, {"x": {"$size": 1}}, {"x.y": 1}, {"x": {"$gt": 0}}]),
]


@pytest.mark.parametrize("docs,filters", ODD, ids=["repeated_key", "escapes", "deep", "huge_numbers",
                                                   "numbers_and_strings", "arrays"])
def test_odd_documents_agree_with_the_reference(tv, client, docs, filters):
    trial = Trial.of_documents(tv, client, docs)
    for f in filters:
        trial.check(f)
