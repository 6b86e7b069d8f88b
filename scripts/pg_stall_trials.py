"""Stops a private PostgreSQL cluster (SIGSTOP of the postmaster and every
backend) at random moments of create_index, load_index, list_indexes, query,
get, upsert and delete, and checks each time that the call ends (by success
before the stop, or by an error naming its step) no later than its bound after
the stop (and 0.1 s for the thread that runs it), and that once the server goes on (SIGCONT) a new load_index finds
every acknowledged item. Prints one line per trial and a table.

Usage: .venv/bin/python scripts/pg_stall_trials.py [--trials N] [--connect-ms C] [--call-ms M] [--seed S]
The bounds are shortened through the stores' test entry point (tavreldb_lite._testing.shorten_store_bounds);
PostgreSQL binaries under /usr/lib/postgresql."""
import argparse
import collections
import os
import random
import sys
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import pg_support  # noqa: E402

KEY = list(range(1, 33))
DIM = 8
SLACK = 0.1  # starting the call's thread and handing its outcome back
OPERATIONS = ("create_index", "load_index", "list_indexes", "query", "get", "upsert", "delete")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=7)
    parser.add_argument("--connect-ms", type=int, default=1000)
    parser.add_argument("--call-ms", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    bound = max(args.connect_ms, args.call_ms) / 1000

    import tavreldb_lite as tv

    tv._testing.shorten_store_bounds(args.connect_ms, args.call_ms)

    rng = random.Random(args.seed)
    cluster = pg_support.Cluster()
    table = collections.defaultdict(lambda: {"trials": 0, "ok": 0, "failed": 0, "late": 0, "worst": 0.0})
    lost = 0
    try:
        tables = (pg_support.fresh_table("ix"), pg_support.fresh_table("cfg"))
        client = tv.Client(*pg_support.locations(tv, cluster.conn, *tables))
        client.create_index("trial", KEY, tv.IndexIVFFlat(DIM, 4))
        data = np.random.default_rng(args.seed).standard_normal((100_000, DIM)).astype(np.float32)
        acknowledged, serial = set(), 0
        for trial in range(args.trials * len(OPERATIONS)):
            operation = OPERATIONS[trial % len(OPERATIONS)]
            index = client.load_index("trial", KEY)
            ids = [f"t{serial + i}" for i in range(5000)]
            serial += 5000
            fresh = tv.Client(*pg_support.locations(tv, cluster.conn, pg_support.fresh_table("ix"), tables[1]))
            calls = {
                "create_index": lambda: fresh.create_index(f"other{trial}", KEY, tv.IndexIVFFlat(DIM, 4)),
                "load_index": lambda: client.load_index("trial", KEY),
                "list_indexes": client.list_indexes,
                "query": lambda: index.query(data[:64], top_k=10, n_probes=4),
                "get": lambda: index.get(sorted(acknowledged)[:2000] or ["none"]),
                "upsert": lambda: index.upsert(ids, data[serial % 90_000:serial % 90_000 + 5000]),
                "delete": lambda: index.delete(sorted(acknowledged)[:50] or ["none"]),
            }
            outcome = {}

            def run():
                try:
                    calls[operation]()
                    outcome["ok"] = True
                except Exception as e:  # the stopped server fails it
                    outcome["error"] = f"{type(e).__name__}: {e}"
                outcome["end"] = time.monotonic()

            # The stop comes up to 10 ms before the call starts, or up to 10 ms into it.
            delay = rng.uniform(-0.01, 0.01)
            thread = threading.Thread(target=run)
            if delay >= 0:
                thread.start()
                time.sleep(delay)
            with cluster.stalled():
                stopped = time.monotonic()
                if delay < 0:
                    thread.start()
                thread.join(timeout=bound + 5)
                hung = thread.is_alive()
            thread.join()
            row = table[operation]
            row["trials"] += 1
            after = max(0.0, outcome["end"] - stopped)
            row["worst"] = max(row["worst"], after)
            row["late"] += hung or after > bound + SLACK
            if "ok" in outcome:
                row["ok"] += 1
                if operation == "upsert":
                    acknowledged.update(ids)
                if operation == "delete":
                    acknowledged.difference_update(sorted(acknowledged)[:50])
            else:
                row["failed"] += 1
            print(f"{operation:13} {after * 1000:7.0f} ms after the stop: {outcome.get('error', 'succeeded')}",
                  flush=True)
            del index
            found = client.load_index("trial", KEY).get(sorted(acknowledged), [])
            lost += len(acknowledged) - len(found)
    finally:
        cluster.close()
    print(f"\nbounds: connect {args.connect_ms} ms, call {args.call_ms} ms; trials per operation: {args.trials}")
    print(f"{'operation':13} {'trials':>6} {'ok':>4} {'failed':>6} {'late':>4} {'worst ms after stop':>20}")
    for operation, row in table.items():
        print(f"{operation:13} {row['trials']:6} {row['ok']:4} {row['failed']:6} {row['late']:4} "
              f"{row['worst'] * 1000:20.0f}")
    print(f"acknowledged items not found after the server went on: {lost}")
    return 1 if lost or any(row["late"] for row in table.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
