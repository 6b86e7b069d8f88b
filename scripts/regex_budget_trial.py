#!/usr/bin/env python3
"""Times queries whose "$regex" work runs into the per-query budget, and how
long another thread's get() waits on the index meanwhile. Prints one line
per case: pattern, items, value length, seconds, and the error's first line
(the CRITICAL line the index logs for each refused query comes first).

  .venv/bin/python scripts/regex_budget_trial.py
"""
import threading
import time

import tavreldb_lite as tv

KEY = bytes(range(1, 33))
MB = 1 << 20
CASES = [
    ("(?=a*c)", ["a" * MB]),
    ("(?<=a)(?=a*c)", ["a" * MB]),
    ("(?=.*\\d)", ["ab" * (MB // 2)]),
    ("[ab]*?(?=x)", ["ab" * (MB // 2)]),
    ("(?=[ab]*x)", ["ab" * (MB // 2)]),
    ("(?<=é)(?=é*c)", ["é" * (MB // 2)]),
    ("(?=a*c)", ["a" * 10000] * 200),
    ("^(a+)+$", ["a" * 18 + "b"] * 2000),
    ("^(a+)+$", ["a" * 21 + "b"] * 40),
    ("^(a|aa)+$", ["a" * 28 + "b"] * 400),
]


def index_of(client, name, values):
    index = client.create_index(name, KEY, tv.IndexIVFFlat(2, 1))
    index.upsert([{"id": f"v{i}", "vector": [1.0, 0.0], "metadata": {"s": v}} for i, v in enumerate(values)])
    return index


def timed_query(index, pattern):
    started = time.perf_counter()
    try:
        index.query([[1.0, 0.0]], top_k=5, filters={"s": {"$regex": pattern}})
        outcome = "no error"
    except ValueError as e:
        outcome = str(e).split("\n")[1]
    return time.perf_counter() - started, outcome


def main():
    tv.Logger.instance().configure("critical")
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    for n, (pattern, values) in enumerate(CASES):
        seconds, outcome = timed_query(index_of(client, f"c{n}", values), pattern)
        print(f"{pattern:16} {len(values):5} x {len(values[0]):8} chars  {seconds:6.2f} s  {outcome}")

    index = index_of(client, "busy", ["a" * MB])
    result = {}
    worker = threading.Thread(target=lambda: result.update(query=timed_query(index, "(?=a*c)")))
    worker.start()
    time.sleep(0.2)
    started = time.perf_counter()
    index.get(["v0"])
    waited = time.perf_counter() - started
    worker.join()
    print(f"get() from another thread waited {waited:.2f} s while the query took {result['query'][0]:.2f} s "
          f"({result['query'][1]})")


if __name__ == "__main__":
    main()
