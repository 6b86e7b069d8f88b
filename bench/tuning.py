"""Choosing n_lists, n_probes and the training settings: recall and speed.

For each data set (100,000 x 128 float32 by default; "clustered" are the
Gaussian blobs of search_vs_faiss.py with queries from the same blobs,
"uniform" independent uniform values, the hardest case for any list-based
index) one index per n_lists is filled and trained with the default
settings, and every n_probes is measured on it:

  recall   recall@10 of the queries against exact brute force (NumPy, float64);
  batch    milliseconds per query of one batch of Q queries (best of the
           trials), list cache off, so every batch reads and decrypts the
           lists it probes, as an index opened with the default
           max_cache_size does;
  single   median milliseconds of one query per call over the first 100
           queries, list cache off.

Before the first training of each set, the same queries on the untrained
index, which compares each query with every item (exact): the cost that
training avoids.

Then the training settings (first data set, the middle n_lists): train()
with each batch_size / max_iters pair, its wall time and the recall@10 it
gives at a few n_probes.

Threads: the client's cpu_threads and the OpenMP team are OMP_NUM_THREADS
(bench/run.sh sets 2 unless it is set); the report names the count.

Usage: .venv/bin/python bench/tuning.py [--sets clustered:100000x128,uniform:100000x128]
       [--lists 100,316,1000] [--probes 1,2,4,8,16,32,64] [--queries 1000] [--trials 3]
       [--training 2048/100,2048/10,8192/100 (empty: none)] [--training-probes 1,8,32]
"""
import argparse
import statistics
import sys
import time

import numpy as np

import tavreldb_lite as tv

from search_vs_faiss import best_of, clustered, exact_neighbours, recall, thread_count  # noqa: E402

TOP_K = 10
KEY = bytes(range(1, 33))
SINGLE_CALLS = 100


def uniform(n, d, n_queries, seed):
    rng = np.random.default_rng(seed)
    points = rng.random((n + n_queries, d), dtype=np.float32)
    return np.ascontiguousarray(points[:n]), np.ascontiguousarray(points[n:])


MAKERS = {"clustered": clustered, "uniform": uniform}


def data_set(spec, n_queries):
    kind, size = spec.split(":")
    n, d = (int(v) for v in size.split("x"))
    return MAKERS[kind](n, d, n_queries, seed=7)


def labels(hits):
    """The hit ids as an array, -1 for an empty slot."""
    found = np.full((len(hits), TOP_K), -1, dtype=np.int64)
    for q, row in enumerate(hits):
        for j, hit in enumerate(row):
            found[q, j] = int(hit["id"])
    return found


def filled_index(client, data, n_lists):
    """An untrained index holding the data under ids "0", "1", ..."""
    index = client.create_index(f"tuning-{n_lists}", KEY, tv.IndexIVFFlat(data.shape[1], n_lists, "euclidean"))
    index.upsert([str(i) for i in range(len(data))], data)
    return index


def query_times(index, queries, n_probes, trials):
    """(batch hits, batch ms per query, single-query median ms)."""
    seconds, hits = best_of(trials, lambda: index.query(queries, top_k=TOP_K, n_probes=n_probes))
    single = []
    for q in range(min(SINGLE_CALLS, len(queries))):
        start = time.perf_counter()
        index.query(queries[q], top_k=TOP_K, n_probes=n_probes)
        single.append(time.perf_counter() - start)
    return hits, 1000 * seconds / len(queries), 1000 * statistics.median(single)


def probe_rows(index, queries, truth, probes, trials):
    """(n_probes, recall@10, batch ms per query, single-query median ms) rows."""
    rows = []
    for n_probes in probes:
        hits, batch_ms, single_ms = query_times(index, queries, n_probes, trials)
        rows.append((n_probes, recall(labels(hits), truth), batch_ms, single_ms))
    return rows


def list_sizes(n, n_lists):
    return f"{n / n_lists:.0f} items per list on average"


def measure_lists(client, spec, data, queries, truth, args):
    for number, n_lists in enumerate(args.lists):
        index = filled_index(client, data, n_lists)
        if number == 0:
            hits, batch_ms, single_ms = query_times(index, queries, 1, args.trials)
            print(f"\n{spec}, untrained (every item compared): recall@10 {recall(labels(hits), truth):.3f}, "
                  f"batch {batch_ms:.3f} ms/query, single query {single_ms:.2f} ms")
        start = time.perf_counter()
        index.train()
        train_seconds = time.perf_counter() - start
        print(f"\n{spec}, n_lists {n_lists} ({list_sizes(len(data), n_lists)}), train() {train_seconds:.1f} s")
        print("| n_probes | share of lists read | recall@10 | batch ms/query | single query ms |")
        print("|---:|---:|---:|---:|---:|")
        for n_probes, r, batch_ms, single_ms in probe_rows(index, queries, truth, args.probes, args.trials):
            if n_probes > n_lists:
                continue
            print(f"| {n_probes} | {100 * n_probes / n_lists:.1f}% | {r:.3f} | {batch_ms:.3f} | {single_ms:.2f} |")
        index.delete_index()
        sys.stdout.flush()


def measure_training(client, spec, data, queries, truth, args):
    n_lists = args.lists[len(args.lists) // 2]
    probes = [p for p in args.training_probes if p <= n_lists]
    print(f"\n{spec}, n_lists {n_lists}: training settings")
    print("| batch_size | max_iters | train() s | " + " | ".join(f"recall@10 at {p}" for p in probes) + " |")
    print("|---:|---:|---:|" + "---:|" * len(probes))
    for batch_size, max_iters in args.training:
        index = filled_index(client, data, n_lists)
        start = time.perf_counter()
        index.train(batch_size=batch_size, max_iters=max_iters)
        train_seconds = time.perf_counter() - start
        recalls = [recall(labels(index.query(queries, top_k=TOP_K, n_probes=p)), truth) for p in probes]
        print(f"| {batch_size} | {max_iters} | {train_seconds:.1f} | " + " | ".join(f"{r:.3f}" for r in recalls)
              + " |")
        index.delete_index()
        sys.stdout.flush()


def pairs(text):
    return [tuple(int(v) for v in pair.split("/")) for pair in text.split(",") if pair]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="clustered:100000x128,uniform:100000x128")
    parser.add_argument("--lists", default="100,316,1000", type=lambda t: [int(v) for v in t.split(",")])
    parser.add_argument("--probes", default="1,2,4,8,16,32,64", type=lambda t: [int(v) for v in t.split(",")])
    parser.add_argument("--queries", default=1000, type=int)
    parser.add_argument("--trials", default=3, type=int)
    parser.add_argument("--training", default="2048/100,2048/10,8192/100", type=pairs)
    parser.add_argument("--training-probes", default="1,8,32", type=lambda t: [int(v) for v in t.split(",")])
    args = parser.parse_args()

    threads = thread_count()
    print(f"tuning: {threads} threads (client cpu_threads and OpenMP team), top_k {TOP_K}, "
          f"{args.queries} queries, euclidean")
    client = tv.Client(tv.DBConfig("memory"), tv.DBConfig("memory"), tv.DBConfig("memory"), cpu_threads=threads)
    for number, spec in enumerate(args.sets.split(",")):
        data, queries = data_set(spec, args.queries)
        truth = exact_neighbours(data, queries, TOP_K, "euclidean")
        measure_lists(client, spec, data, queries, truth, args)
        if number == 0 and args.training:
            measure_training(client, spec, data, queries, truth, args)


if __name__ == "__main__":
    main()
