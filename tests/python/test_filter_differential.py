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
