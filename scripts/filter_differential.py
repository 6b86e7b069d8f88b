#!/usr/bin/env python3
"""Long run of the filter trial of tests/python/test_filter_differential.py:
many seeds of random documents and filters around integer, double and
sentinel edges, each compared on an untrained index against the independent
evaluator, on a trained index probing every list against the untrained one,
and at one probe against the filter itself. Stops at the first difference.

  .venv/bin/python scripts/filter_differential.py [seeds=200] [docs=120] [filters=300] [first_seed=1000]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import tavreldb_lite as tv  # noqa: E402

import filter_cases  # noqa: E402
from filter_cases import Trial  # noqa: E402


def main(seeds=200, docs=120, filters=300, first_seed=1000):
    tv.Logger.instance().configure("critical")
    memory = tv.DBConfig("memory")
    compared = refused = 0
    start = time.perf_counter()
    for seed in range(first_seed, first_seed + seeds):
        client = tv.Client(memory, memory, memory)
        trial = Trial.random(tv, client, seed, docs)
        for _ in range(filters):
            if trial.check(filter_cases.top_filter(trial.rng)):
                compared += 1
            else:
                refused += 1
    elapsed = time.perf_counter() - start
    print(f"{seeds} seeds x {docs} documents: {compared} filters compared on every index "
          f"({compared * len(trial.queries) * 3} queries), {refused} refused by both sides, "
          f"{elapsed:.1f} s")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
