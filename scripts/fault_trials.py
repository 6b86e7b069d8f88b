"""Kills the Redis or PostgreSQL server at random moments of upsert, delete,
train and delete_index, and checks after each kill that, after at most one
retry or a new load_index, every item get() reads is found by an exhaustive
query and every acknowledged item is among them; meanwhile a reader process
checks every answer it gets (tests/python/fault_trials.py holds the trial).
Prints one line per trial and a table per store.

With --refuse the server is not killed but refuses every write from the
chosen moment (Redis: an ACL without write commands; PostgreSQL: triggers
that raise), and the same handle retries once writes are accepted again.

Usage: .venv/bin/python scripts/fault_trials.py [--trials N] [--stores redis,postgres]
       [--operations upsert,delete,train,delete_index] [--seed S] [--refuse]
Run it through scripts/services.sh's environment (TAVREL_TEST_REDIS_SERVER,
or redis-server on the PATH; PostgreSQL binaries under /usr/lib/postgresql)."""
import argparse
import collections
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import fault_trials  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--stores", default="redis,postgres")
    parser.add_argument("--operations", default=",".join(fault_trials.OPERATIONS))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--refuse", action="store_true", help="refuse writes instead of killing the server")
    args = parser.parse_args()

    import tavreldb_lite as tv

    rng = random.Random(args.seed)
    broken = 0
    for store in args.stores.split(","):
        side = fault_trials.RedisSide(tv) if store == "redis" else fault_trials.PostgresSide(tv)
        table = collections.OrderedDict()
        try:
            for operation in args.operations.split(","):
                window = 1.1 * fault_trials.timed_call(side, operation)
                counts = collections.Counter()
                for number in range(args.trials):
                    delay = rng.uniform(0, window)
                    try:
                        outcome = fault_trials.trial(side, operation, delay, refuse=args.refuse)
                    except AssertionError as error:
                        broken += 1
                        counts["BROKEN"] += 1
                        print(f"{store} {operation} #{number} delay {delay:.3f}s BROKEN: {error}", flush=True)
                        continue
                    kind = "failed" if outcome.failed or outcome.retried else "completed"
                    counts[kind] += 1
                    counts["retried"] += outcome.retried
                    counts["answers"] += outcome.reader.get("answers", 0)
                    counts["reader_failed"] += outcome.reader.get("failed_calls", 0)
                    notes = f" ({', '.join(outcome.notes)})" if outcome.notes else ""
                    message = ": " + " ".join(outcome.message.split())[:200] if outcome.message else ""
                    reader = (f" [reader: {outcome.reader.get('answers', 0)} answers checked, "
                              f"{outcome.reader.get('failed_calls', 0)} failed calls]")
                    print(f"{store} {operation} #{number} delay {delay:.3f}s of {window:.3f}s: {kind}{notes}{message}"
                          f"{reader}", flush=True)
                table[operation] = (window, counts)
        finally:
            side.close()
        print(f"\n{store}: operation, window, trials killed mid-call (failed) / completed before the kill, "
              "retries, broken, the reader's answers checked and its failed calls")
        for operation, (window, counts) in table.items():
            print(f"  {operation:12s} {window:7.3f}s  failed {counts['failed']:3d}  completed "
                  f"{counts['completed']:3d}  retried {counts['retried']:3d}  broken {counts['BROKEN']:3d}  "
                  f"reader answers {counts['answers']:5d}  reader failed calls {counts['reader_failed']:4d}")
        print()
    print("ALL TRIALS HELD" if broken == 0 else f"{broken} TRIALS BROKE")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
