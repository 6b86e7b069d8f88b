"""Filtered search throughput: ours filtered against ours unfiltered, and
against faiss IndexIVFFlat searching with an id selector over the matching
ids, at the same n_lists, n_probes and top_k.

Data: clustered float32 vectors (as bench/search_vs_faiss.py), each item with
about 100 bytes of metadata: an int, a float, a string tag and a list of tags,
e.g. {"bucket": 37, "price": 61.25, "tag": "tag-3", "tags": ["a", "k", "q"]}.
Filters of about 50%, 10% and 1% selectivity. Ours: in-memory stores,
max_cache_size = n_lists and one warm-up query probing every list (warm
cache), include=["distance"] so that hits carry no metadata (faiss returns
none). faiss: SearchParametersIVF(sel=IDSelectorBatch(matching ids),
nprobe=n_probes); the matching ids are computed with NumPy outside the timed
call. Every timing is the best of --trials runs of one batch of --queries
queries. Cached lists remember what a filter kept of them, so batches
repeating a filter read no metadata; "fresh" times ours with a filter each
run has not used before (the same rows: an operand moved by less than the
data's precision, or an $in with one more value that no item has).
OMP_NUM_THREADS sets both sides' thread count.

With --single CALLS, then one query per call: p50 and p99 over CALLS calls
(query i of the set on call i), ours unfiltered first, then for each filter
ours with a fresh filter per call and with the filter repeated, faiss with
the selector, and the repeated p50 against the unfiltered one.

With --cold CALLS, only cold single queries instead (and no faiss): an
index of the same items with the list cache off (max_cache_size 0; one
query probing every list first, so its labels are known: steady cold), so
every call reads and decrypts its probed lists and a filter reads their
metadata. Per call i, query i unfiltered and then under each filter in
turn (interleaved, so drift of the machine's speed hits every side alike);
p50 and p99 of each, and each filter's p50 over the unfiltered one; also
each filter's process CPU time over the unfiltered one's, summed over the
calls, which a loaded machine moves less than the p50 (run with
OMP_WAIT_POLICY=passive, or waiting threads spin into it).

Usage: .venv/bin/python bench/filter_vs_faiss.py [--items 100000] [--dim 128]
       [--queries 1000] [--probes 16] [--trials 5] [--single 0] [--cold 0]
"""
import argparse
import os
import sys
import time

import numpy as np

import tavreldb_lite as tv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_vs_faiss import best_of, clustered, settle, thread_count  # noqa: E402

try:
    import faiss
except ImportError:
    sys.exit("filter_vs_faiss: faiss is not installed; run .venv/bin/pip install -r bench/requirements.txt")

TOP_K = 10
KEY = bytes(range(32))
TARGET_VS_UNFILTERED = 0.5  # at 10% selectivity
TARGET_VS_FAISS = 1.0  # batches, repeated filter, at 10% and 1%
TARGET_SINGLE_VS_UNFILTERED = 1.5  # one-query p50, repeated filter, at every selectivity
TARGET_COLD_VS_UNFILTERED = 1.3  # one cold query's p50, at every selectivity
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def metadata_columns(n, seed):
    rng = np.random.default_rng(seed)
    return {
        "bucket": rng.integers(0, 1000, size=n),
        "price": np.round(rng.uniform(0, 100, size=n), 2),
        "tag": rng.integers(0, 10, size=n),
        "tags": rng.integers(0, 26, size=(n, 3)),
    }


def metadata_of(columns, i):
    return {
        "bucket": int(columns["bucket"][i]),
        "price": float(columns["price"][i]),
        "tag": f"tag-{columns['tag'][i]}",
        "tags": [LETTERS[t] for t in columns["tags"][i]],
        "note": "item metadata",
    }


# (label, filter, matching rows as a NumPy mask, run t's fresh filter of the same rows)
def filters(columns):
    return [
        ("50%", {"price": {"$lt": 50.0}}, columns["price"] < 50.0,
         lambda t: {"price": {"$lt": 50.0 - 1e-7 * (t + 1)}}),
        ("10%", {"tag": "tag-3"}, columns["tag"] == 3,
         lambda t: {"tag": {"$in": ["tag-3", f"unused-{t}"]}}),
        ("1%", {"bucket": {"$lt": 10}}, columns["bucket"] < 10,
         lambda t: {"bucket": {"$lt": 10 - 1e-7 * (t + 1)}}),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--probes", type=int, default=16)
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--single", type=int, default=0, help="one-query calls per filter; 0: none")
    parser.add_argument("--cold", type=int, default=0, help="cold one-query calls per side; 0: none")
    args = parser.parse_args()
    threads = thread_count()
    faiss.omp_set_num_threads(threads)
    n, d = args.items, args.dim
    n_lists = int(round(np.sqrt(n)))
    data, queries = clustered(n, d, args.queries, seed=3)
    columns = metadata_columns(n, seed=4)
    texts = [metadata_of(columns, i) for i in range(n)]
    print(f"{n} x {d}, n_lists {n_lists}, n_probes {args.probes}, {args.queries} queries, top_k {TOP_K}, "
          f"{threads} threads; mean metadata {np.mean([len(str(t)) for t in texts[:1000]]):.0f} bytes")
    print(f"module: {tv.__file__}; load average {os.getloadavg()[0]:.1f}")

    client = tv.Client(tv.DBConfig("memory"), tv.DBConfig("memory"), tv.DBConfig("memory"))
    index = client.create_index("filters", KEY, tv.IndexIVFFlat(d, n_lists, "squared_euclidean"),
                                max_cache_size=0 if args.cold else n_lists)
    for start in range(0, n, 10_000):
        index.upsert([{"id": str(i), "vector": data[i], "metadata": texts[i]} for i in range(start, min(n, start + 10_000))])
    index.train(batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0)
    index.query(queries[:1], top_k=TOP_K, n_probes=n_lists)  # warm the list cache (cold: the labels)
    if args.cold:
        cold_queries(args, index, queries, columns)
        return

    peer = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, n_lists, faiss.METRIC_L2)
    peer.train(data)
    peer.add(data)

    def ours(flt):
        return index.query(queries, top_k=TOP_K, n_probes=args.probes, filters=flt, include=["distance"])

    def theirs(params):
        return peer.search(queries, TOP_K, params=params)

    plain_s, _ = best_of(args.trials, lambda: ours({}))
    settle()
    faiss_plain_s, _ = best_of(args.trials, lambda: theirs(faiss.SearchParametersIVF(nprobe=args.probes)))
    settle()
    print(f"unfiltered: ours {args.queries / plain_s:.0f} q/s, faiss {args.queries / faiss_plain_s:.0f} q/s")
    print(f"{'filter':>8} {'share':>6} {'q/s fresh':>9} {'q/s ours':>9} {'q/s faiss':>9} {'vs unfiltered':>13} "
          f"{'fresh vs faiss':>14} {'vs faiss':>8} {'hits/q':>7} {'agree':>6}")
    rows, faiss_rows = [], []
    fresh_runs = iter(range(1_000_000))
    for label, flt, mask, fresh in filters(columns):
        ids = np.flatnonzero(mask).astype(np.int64)
        fresh_s, fresh_hits = best_of(args.trials, lambda: ours(fresh(next(fresh_runs))))
        ours_s, hits = best_of(args.trials, lambda: ours(flt))
        assert fresh_hits == hits
        settle()
        selector = faiss.IDSelectorBatch(ids)
        params = faiss.SearchParametersIVF(sel=selector, nprobe=args.probes)
        faiss_s, (_, labels) = best_of(args.trials, lambda: theirs(params))
        settle()
        allowed = set(ids.tolist())
        assert all(int(hit["id"]) in allowed for row in hits for hit in row)
        agree = np.mean([len({int(h["id"]) for h in row} & set(labels[q][labels[q] >= 0].tolist())) /
                         max(1, len(row)) for q, row in enumerate(hits)])
        hits_per_query = np.mean([len(row) for row in hits])
        vs_plain, vs_faiss = plain_s / ours_s, faiss_s / ours_s
        rows.append((label, vs_plain))
        faiss_rows.append((label, vs_faiss))
        print(f"{label:>8} {mask.mean():>6.3f} {args.queries / fresh_s:>9.0f} {args.queries / ours_s:>9.0f} "
              f"{args.queries / faiss_s:>9.0f} {vs_plain:>13.2f} {faiss_s / fresh_s:>14.2f} {vs_faiss:>8.2f} "
              f"{hits_per_query:>7.1f} {agree:>6.3f}")
    ten = dict(rows)["10%"]
    verdict = "met" if ten >= TARGET_VS_UNFILTERED else "MISSED"
    print(f"target: filtered >= {TARGET_VS_UNFILTERED} x unfiltered at 10% selectivity: {ten:.2f} ({verdict})")
    against_faiss = [dict(faiss_rows)[label] for label in ("10%", "1%")]
    verdict = "met" if min(against_faiss) >= TARGET_VS_FAISS else "MISSED"
    print(f"target: filtered batch >= {TARGET_VS_FAISS} x faiss at 10% and 1%: "
          f"{' / '.join(f'{r:.2f}' for r in against_faiss)} ({verdict})")
    if args.single:
        single_queries(args, index, peer, queries, columns, fresh_runs)


def percentiles(work, calls):
    times = []
    for i in range(calls):
        start = time.perf_counter()
        work(i)
        times.append(time.perf_counter() - start)
    return np.percentile(times, 50) * 1e3, np.percentile(times, 99) * 1e3


def single_queries(args, index, peer, queries, columns, fresh_runs):
    n_queries = queries.shape[0]

    def ours(i, flt_of):
        index.query(queries[i % n_queries:i % n_queries + 1], top_k=TOP_K, n_probes=args.probes,
                    filters=flt_of(i), include=["distance"])

    print(f"one query per call, {args.single} calls, n_probes {args.probes}, ms: p50 / p99")
    plain_p = percentiles(lambda i: ours(i, lambda _: {}), args.single)
    print(f"unfiltered: ours {plain_p[0]:.3f} / {plain_p[1]:.3f}")
    print(f"{'filter':>8} {'ours fresh':>15} {'ours repeated':>15} {'faiss':>15} {'fresh/faiss':>11} "
          f"{'repeated/faiss':>14} {'repeated/unfiltered':>19}")
    ratios = []
    for label, flt, mask, fresh in filters(columns):
        params = faiss.SearchParametersIVF(sel=faiss.IDSelectorBatch(np.flatnonzero(mask).astype(np.int64)),
                                           nprobe=args.probes)
        fresh_p = percentiles(lambda i: ours(i, lambda _: fresh(next(fresh_runs))), args.single)
        index.query(queries, top_k=TOP_K, n_probes=args.probes, filters=flt)  # the lists remember it from here on
        repeated_p = percentiles(lambda i: ours(i, lambda _: flt), args.single)
        settle()
        faiss_p = percentiles(lambda i: peer.search(queries[i % n_queries:i % n_queries + 1], TOP_K, params=params),
                              args.single)
        settle()
        print(f"{label:>8} {fresh_p[0]:>7.2f} /{fresh_p[1]:>6.2f} {repeated_p[0]:>7.2f} /{repeated_p[1]:>6.2f} "
              f"{faiss_p[0]:>7.3f} /{faiss_p[1]:>6.3f} {fresh_p[0] / faiss_p[0]:>11.2f} "
              f"{repeated_p[0] / faiss_p[0]:>14.2f} {repeated_p[0] / plain_p[0]:>19.2f}")
        ratios.append(repeated_p[0] / plain_p[0])
    verdict = "met" if max(ratios) <= TARGET_SINGLE_VS_UNFILTERED else "MISSED"
    print(f"target: one-query p50, repeated filter <= {TARGET_SINGLE_VS_UNFILTERED} x unfiltered: "
          f"{' / '.join(f'{r:.2f}' for r in ratios)} ({verdict})")


def cold_queries(args, index, queries, columns):
    n_queries = queries.shape[0]
    sides = [("unfiltered", {})] + [(label, flt) for label, flt, _, _ in filters(columns)]
    times = {label: [] for label, _ in sides}
    cpu = {label: 0.0 for label, _ in sides}
    for i in range(args.cold):
        q = queries[i % n_queries:i % n_queries + 1]
        for label, flt in sides:
            start, start_cpu = time.perf_counter(), time.process_time()
            index.query(q, top_k=TOP_K, n_probes=args.probes, filters=flt, include=["distance"])
            times[label].append(time.perf_counter() - start)
            cpu[label] += time.process_time() - start_cpu
    p50 = {label: np.percentile(t, 50) * 1e3 for label, t in times.items()}
    print(f"cold, one query per call, {args.cold} calls, n_probes {args.probes}, ms: p50 / p99")
    for label, _ in sides:
        print(f"{label:>10} {p50[label]:7.3f} / {np.percentile(times[label], 99) * 1e3:7.3f}")
    ratios = []
    for label, _ in sides[1:]:
        ratio = p50[label] / p50["unfiltered"]
        ratios.append(ratio)
        print(f"cold_filtered_over_unfiltered_p50_{label.rstrip('%')}pct {ratio:.2f}")
        print(f"cold_filtered_over_unfiltered_cpu_{label.rstrip('%')}pct {cpu[label] / cpu['unfiltered']:.2f}")
    verdict = "met" if max(ratios) <= TARGET_COLD_VS_UNFILTERED else "MISSED"
    print(f"target: cold one-query p50 filtered <= {TARGET_COLD_VS_UNFILTERED} x unfiltered: "
          f"{' / '.join(f'{r:.2f}' for r in ratios)} ({verdict})")


if __name__ == "__main__":
    main()
