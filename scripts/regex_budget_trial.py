#!/usr/bin/env python3
"""Times "$regex" queries against the per-search budget: runaway patterns
(each must fail, within about a second), ordinary patterns over many values
of 300 letters (each must pass, at any index size), and how long another
thread's get() waits on the index while a runaway query fails. Prints one
line per case: pattern, items, value length, seconds, and the outcome.

  .venv/bin/python scripts/regex_budget_trial.py [ordinary_items=200000]
"""
import random
import string
import sys
import threading
import time

import tavreldb_lite as tv

KEY = bytes(range(1, 33))
MB = 1 << 20
RUNAWAY = [
    ("(?:a?){0,1000}\\d", ["a" * 101]),
    ("(?:a?){0,1000}\\d", ["a" * MB]),
    ("^(a+)+$", ["a" * 40 + "b"]),
    ("^(a|aa)+$", ["a" * 60 + "b"]),
    ("^(a|a?)+$", ["a" * 40 + "b"]),
    ("(?=a*c)", ["a" * MB]),
    ("(?<=a)(?=a*c)", ["a" * MB]),
    ("(?=.*\\d)", ["ab" * (MB // 2)]),
    ("[ab]*?(?=x)", ["ab" * (MB // 2)]),
    ("(?<=é)(?=é*c)", ["é" * (MB // 2)]),
    ("(?=a*c)", ["a" * 10000] * 200),
    ("^(a+)+$", ["a" * 21 + "b"] * 2000),
]
ORDINARY = ["[a-z]+ing", "\\b[a-z]{3} [a-z]{2,4}\\b", "[a-z]\\d\\d[a-z]", "(ab|cd|ef)\\w*$"]


def index_of(client, name, values):
    index = client.create_index(name, KEY, tv.IndexIVFFlat(2, 1))
    for start in range(0, len(values), 50000):
        index.upsert([{"id": f"v{i}", "vector": [1.0, 0.0], "metadata": {"s": v}}
                      for i, v in enumerate(values[start:start + 50000], start)])
    return index


def timed_query(index, pattern):
    started = time.perf_counter()
    try:
        hits = index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": pattern}})
        outcome = f"no error, {len(hits)} hits"
    except ValueError as e:
        outcome = str(e).split("\n")[1]
    return time.perf_counter() - started, outcome


def report(pattern, values, seconds, outcome):
    print(f"{pattern:26} {len(values):7} x {len(values[0]):8} chars  {seconds:7.3f} s  {outcome}", flush=True)


def main():
    ordinary_items = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    tv.Logger.instance().configure("critical", True, "/dev/null")
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    for n, (pattern, values) in enumerate(RUNAWAY):
        report(pattern, values, *timed_query(index_of(client, f"r{n}", values), pattern))

    rng = random.Random(3)
    letters = string.ascii_lowercase + "  01"
    values = ["".join(rng.choice(letters) for _ in range(300)) for _ in range(ordinary_items)]
    index = index_of(client, "ordinary", values)
    for pattern in ORDINARY:
        report(pattern, values, *timed_query(index, pattern))

    index = index_of(client, "busy", ["a" * 101] * 4)
    result = {}
    worker = threading.Thread(target=lambda: result.update(query=timed_query(index, "(?:a?){0,1000}\\d")))
    worker.start()
    time.sleep(0.001)
    started = time.perf_counter()
    index.get(["v0"])
    waited = time.perf_counter() - started
    worker.join()
    print(f"get() from another thread waited {waited:.3f} s while the query took {result['query'][0]:.3f} s "
          f"({result['query'][1]})")


if __name__ == "__main__":
    main()
