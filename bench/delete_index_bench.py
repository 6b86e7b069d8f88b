"""delete_index of a large index kept in PostgreSQL or Redis: how long the
whole deletion takes, and in how many steps each store removed its entries
(every step is one statement or script run under the per-call bound).

The index holds ITEMS items of dimension DIM, each with a few bytes of
contents, so its INDEX, DATA and ITEMS stores hold ITEMS entries each. The
steps are read from the stores' INFO lines in a log file of its own.

Usage (the servers of the test command, scripts/services.sh):
  source scripts/services.sh; services_start
  .venv/bin/python bench/delete_index_bench.py [--items 2000000] [--stores postgres,redis]
PostgreSQL's connection string comes from TAVREL_TEST_POSTGRES, Redis's port
from TAVREL_TEST_REDIS_PORT.
"""
import argparse
import os
import re
import tempfile
import time

import numpy as np

import tavreldb_lite as tv

KEY = list(range(1, 33))
DIM = 8
BATCH = 50000
STEPS = re.compile(r"Index successfully deleted from (Postgres|Redis) \((\d+) (rows|fields) in (\d+) steps\)")


def client_for(store, tag):
    if store == "postgres":
        conn = os.environ["TAVREL_TEST_POSTGRES"]
        items, config = f"delbench_items_{tag}", f"delbench_config_{tag}"
        locations = [tv.DBConfig("postgres", t, conn) for t in (items, config, items)]
    else:
        conn = f"host:127.0.0.1,port:{os.environ['TAVREL_TEST_REDIS_PORT']},db:0"
        locations = [tv.DBConfig("redis", f"delbench_config_{tag}", conn)] * 3
    return tv.Client(*locations)


def fill(index, count):
    rng = np.random.default_rng(3)
    for start in range(0, count, BATCH):
        n = min(BATCH, count - start)
        index.upsert([{"id": f"item-{start + i}", "vector": row.tolist(), "contents": b"c%d" % (start + i)}
                      for i, row in enumerate(rng.standard_normal((n, DIM)).astype(np.float32))])


def measure(store, count):
    tag = f"{os.getpid()}_{int(time.time())}"
    client = client_for(store, tag)
    index = client.create_index("large", KEY, tv.IndexIVFFlat(DIM, 16))
    started = time.monotonic()
    fill(index, count)
    filled = time.monotonic() - started
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        tv.Logger.instance().configure("info", True, log.name)
        started = time.monotonic()
        index.delete_index()
        took = time.monotonic() - started
        tv.Logger.instance().configure("error")
        lines = open(log.name).read().splitlines()
    removals = [m.groups() for m in (STEPS.search(line) for line in lines) if m]
    print(f"{store}: {count} items (filled in {filled:.1f} s); delete_index {took:.2f} s")
    for _, entries, unit, steps in removals:
        print(f"  one store: {entries} {unit} in {steps} steps")
    print(f"  steps in all: {sum(int(steps) for *_, steps in removals)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=2000000)
    parser.add_argument("--stores", default="postgres,redis")
    args = parser.parse_args()
    for store in args.stores.split(","):
        measure(store, args.items)


if __name__ == "__main__":
    main()
