"""Several writer processes on one index kept in PostgreSQL.

  throughput: total upsert items/s of 1, 2 and 4 writer processes (batches of
              1,000 items of dimension 128), each run SECONDS long.
  --verify:   4 writers for 30 s with a fifth process training the index
              once in the middle; afterwards every acknowledged item must be
              readable by get and found exactly once by an exhaustive query.

Usage (a server is started for it): bench/with_postgres.sh .venv/bin/python
bench/postgres_writers_bench.py [--seconds S] [--verify]
The connection string comes from TAVREL_TEST_POSTGRES.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import tavreldb_lite as tv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKER = os.path.join(ROOT, "tests", "python", "store_writer.py")
KEY = list(range(1, 33))
DIM = 128
LISTS = 64


def new_index(conn, tag):
    tables = (f"wb_items_{tag}", f"wb_config_{tag}")
    locations = [["postgres", t, conn] for t in (tables[0], tables[1], tables[0])]
    client = tv.Client(*[tv.DBConfig(*location) for location in locations])
    index = client.create_index("writers", KEY, tv.IndexIVFFlat(DIM, LISTS))
    rng = np.random.default_rng(1)
    index.upsert([f"seed-{i}" for i in range(1000)], rng.standard_normal((1000, DIM)).astype(np.float32))
    del index
    return client, json.dumps(locations)


def run_writers(locations, writers, seconds, batch, train_after=None):
    """Writers for SECONDS (each stops after the batch it is in when its input
    closes), with a trainer told to train after TRAIN_AFTER seconds."""
    def start(*args):
        return subprocess.Popen([sys.executable, WORKER, *map(str, args)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    procs = [start("write", locations, "writers", w, 1, batch, DIM) for w in range(writers)]
    trainer = start("train", locations, "writers") if train_after is not None else None
    began = time.monotonic()
    if trainer:
        time.sleep(train_after)
        trainer.stdin.write("train\n")
        trainer.stdin.flush()
    time.sleep(max(0.0, seconds - (time.monotonic() - began)))
    acknowledged = {}
    for proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            sys.exit("a writer failed")
        for line in out.splitlines():
            worker, n = json.loads(line)
            acknowledged[worker] = n
    if trainer and (trainer.communicate()[0].strip() != "trained" or trainer.returncode != 0):
        sys.exit("the trainer failed")
    return acknowledged


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--verify", action="store_true")
    args = parser.parse_args()
    conn = os.environ["TAVREL_TEST_POSTGRES"]
    tag = str(int(time.time()))
    if args.verify:
        client, locations = new_index(conn, tag + "_verify")
        acknowledged = run_writers(locations, 4, 30, 1000, train_after=15)
        expected = {f"w{w}-{i}" for w, n in acknowledged.items() for i in range(n)} | {f"seed-{i}" for i in range(1000)}
        index = client.load_index("writers", KEY)
        got = len(index.get(sorted(expected), []))
        hits = [h["id"] for h in index.query(np.zeros(DIM, dtype=np.float32), top_k=10**7, n_probes=LISTS)]
        print(f"verify_items_acknowledged {len(expected)}")
        print(f"verify_items_readable_by_get {got}")
        print(f"verify_items_found_by_exhaustive_query {len(set(hits) & expected)}")
        print(f"verify_duplicate_hits {len(hits) - len(set(hits))}")
        print(f"verify_trained {index.is_trained()}")
        ok = got == len(expected) and set(hits) == expected and len(hits) == len(set(hits)) and index.is_trained()
        print("verify_ok", ok)
        return 0 if ok else 1
    for writers in (1, 2, 4):
        _, locations = new_index(conn, f"{tag}_{writers}")
        acknowledged = run_writers(locations, writers, args.seconds, 1000)
        total = sum(acknowledged.values())
        print(f"writers_{writers}_total_items_per_s {total / args.seconds:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
