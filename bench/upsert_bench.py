"""Upsert speed from Python, and the share of it spent in the binding.

Upserts N items of D float32 values into a fresh in-memory index, in the two
calling forms:
  dict mode:  [{"id": ..., "vector": [...], "metadata": {...}}, ...], the
              vectors as lists of floats, then as rows of a NumPy array
  array mode: (ids, float32 array)  -- this form carries no metadata
and runs the native companion program (bench/upsert_bench.cc), which calls
EncryptedIndex::Upsert with the very same ids, vectors and metadata texts.
The native timing is the engine's share (validation, key derivation,
encryption, store writes); what the Python call takes beyond it is the
binding's (argument conversion, json.dumps of the metadata, list building).
Each figure is the best of the trials, each trial on a fresh index.

Usage: .venv/bin/python bench/upsert_bench.py [--items N] [--dimension D]
       [--trials T] [--native PATH]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

import tavreldb_lite as tv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def native_program(path):
    candidates = [path] if path else [os.path.join(ROOT, "build", sub, "bench", "upsert_bench")
                                      for sub in ("cmake", "cpp")]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("upsert_bench: native program not found; build with scripts/setup.sh or pass --native")


def best_seconds(trials, client, dimension, upsert):
    best = float("inf")
    for _ in range(trials):
        index = client.create_index("bench", bytes([7] * 32), tv.IndexIVFFlat(dimension, 16))
        start = time.perf_counter()
        upsert(index)
        best = min(best, time.perf_counter() - start)
        del index
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--dimension", type=int, default=128)
    parser.add_argument("--trials", type=int, default=3)
    parser.add_argument("--native", default=None)
    args = parser.parse_args()
    n, d = args.items, args.dimension

    rng = np.random.default_rng(7)
    vectors = rng.uniform(-1.0, 1.0, size=(n, d)).astype(np.float32)
    ids = [f"item-{i}" for i in range(n)]
    rows = vectors.tolist()
    items = [{"id": ids[i], "vector": rows[i], "metadata": {"group": i % 10, "name": ids[i]}} for i in range(n)]
    array_items = [dict(item, vector=vectors[i]) for i, item in enumerate(items)]

    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    dict_seconds = best_seconds(args.trials, client, d, lambda index: index.upsert(items))
    dict_array_seconds = best_seconds(args.trials, client, d, lambda index: index.upsert(array_items))
    array_seconds = best_seconds(args.trials, client, d, lambda index: index.upsert(ids, vectors))

    output = subprocess.run([native_program(args.native), str(n), str(d), str(args.trials)], check=True,
                            capture_output=True, text=True).stdout
    native = dict(line.split() for line in output.splitlines())
    native_plain = float(native["native_seconds"])
    native_metadata = float(native["native_metadata_seconds"])

    print(f"upsert of {n} items x {d} float32, best of {args.trials} trials")
    print(f"{'mode':<28}{'seconds':>10}{'items/s':>12}{'binding share':>16}")
    for mode, seconds, engine in (("dict mode (with metadata)", dict_seconds, native_metadata),
                                  ("dict mode, array rows", dict_array_seconds, native_metadata),
                                  ("array mode (no metadata)", array_seconds, native_plain)):
        share = max(0.0, seconds - engine) / seconds
        print(f"{mode:<28}{seconds:>10.3f}{n / seconds:>12.0f}{share:>15.1%}")
    print(f"{'native, metadata':<28}{native_metadata:>10.3f}{n / native_metadata:>12.0f}")
    print(f"{'native, no metadata':<28}{native_plain:>10.3f}{n / native_plain:>12.0f}")


if __name__ == "__main__":
    main()
