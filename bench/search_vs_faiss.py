"""IVF search against faiss IndexIVFFlat: recall@10, query throughput, training time.

For each data set (clustered float32 vectors, n_lists = round(sqrt(N))) both
sides index the same vectors under squared L2 and answer the same queries:

  recall      recall@10 against exact brute force (NumPy, float64) at every
              n_probes, ours beside faiss and the difference;
  throughput  queries per second for one batch of Q queries, top_k 10: ours
              with the list cache warm (max_cache_size = n_lists, after a
              warm-up query) and cold (max_cache_size = 0: every batch reads
              and decrypts its lists; best of the trials, so the list labels
              the index keeps once worked out are reused), faiss at the same
              n_lists / n_probes, and the ratios to faiss; with --first, also
              the first batch of a freshly built cold index per n_probes,
              which works out every label it needs ("first"); and, unless
              --own-lists, a cold index of ours and a faiss index over the
              same lists (faiss takes our codebook, bench/same_lists.py):
              their queries per second and ratio ("same"), which the cold
              target is judged by, since the two libraries' k-means give
              lists of different sizes;
  train       (first data set only) wall time of train() after the upsert,
              against faiss train + add; the k-means share is timed by
              train_and_serialize on the same vectors with the same settings,
              the rest is fetching, decrypting, re-encrypting and re-storing
              every item.

Every timing is the best of --trials runs. Both sides run with the same
number of threads: set OMP_NUM_THREADS (bench/run.sh uses 2 unless it is set);
faiss gets the same count through faiss.omp_set_num_threads.

Usage: .venv/bin/python bench/search_vs_faiss.py [--sets 100000x128,20000x384]
       [--probes 1,4,16,64] [--queries 1000] [--trials 5] [--cosine]
       [--skip-train] [--first] [--own-lists]
"""
import argparse
import ctypes
import gc
import os
import re
import sys
import time

import numpy as np

import tavreldb_lite as tv

try:
    import faiss
except ImportError:
    sys.exit("search_vs_faiss: faiss is not installed; run .venv/bin/pip install -r bench/requirements.txt")

from same_lists import faiss_on_codebook, normalised, our_index_and_codebook  # noqa: E402

TOP_K = 10
KEY = bytes(range(32))

# Targets: recall within this of faiss; warm throughput at least this
# fraction of faiss; train() at most this multiple of faiss train + add.
RECALL_MARGIN = 0.02
WARM_THROUGHPUT_RATIO = 1.0
TRAIN_TIME_RATIO = 2.0
# Cold batch targets: queries/s at least this fraction of faiss's, by n_probes.
COLD_THROUGHPUT_RATIOS = {1: 0.25, 16: 0.5}


def cold_throughput_ratio(n_probes):
    """The cold target at this n_probes, or None where none is set."""
    return COLD_THROUGHPUT_RATIOS.get(n_probes)


def thread_count():
    value = os.environ.get("OMP_NUM_THREADS", "")
    return int(value) if value.isdigit() and int(value) > 0 else os.cpu_count()


# ---- data ------------------------------------------------------------------

def clustered(n, d, n_queries, seed):
    """Gaussian blobs of unequal size and spread; queries come from the same
    blobs but are not in the data. About 100 vectors per blob."""
    rng = np.random.default_rng(seed)
    n_blobs = max(10, n // 100)
    centres = rng.standard_normal((n_blobs, d)).astype(np.float32)
    spread = rng.uniform(0.5, 1.5, size=n_blobs).astype(np.float32)
    blob = rng.choice(n_blobs, size=n + n_queries, p=rng.dirichlet(np.full(n_blobs, 2.0)))
    points = centres[blob] + rng.standard_normal((n + n_queries, d)).astype(np.float32) * spread[blob, None]
    return np.ascontiguousarray(points[:n]), np.ascontiguousarray(points[n:])



def exact_neighbours(data, queries, k, metric):
    """Indices of the k nearest data rows per query, nearest first, in float64."""
    x = data.astype(np.float64)
    if metric == "cosine":
        x = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-300)
    x_norms = (x * x).sum(axis=1)
    result = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        if metric == "cosine":
            distances = -(q @ x.T)
        else:
            distances = x_norms[None, :] - 2.0 * (q @ x.T)
        part = np.argpartition(distances, k, axis=1)[:, :k]
        order = np.take_along_axis(distances, part, axis=1).argsort(axis=1, kind="stable")
        result[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return result


def recall(found, truth):
    """Mean share of the true k nearest among the k found; -1 marks an empty slot."""
    k = truth.shape[1]
    return float(np.mean([len(set(row[row >= 0].tolist()) & set(t.tolist())) / k
                          for row, t in zip(found, truth)]))


# ---- memory ----------------------------------------------------------------

LIBC = ctypes.CDLL("libc.so.6")


def status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(field + r":\s+(\d+)", status.read()).group(1))


def reset_peak():
    # Writing 5 resets VmHWM to the current RSS (Linux 4.0 and later).
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def trimmed_rss():
    gc.collect()
    LIBC.malloc_trim(0)
    return status_kib("VmRSS")


# ---- timing ----------------------------------------------------------------

def best_of(trials, work):
    """Best wall time of `trials` runs and the result of the last one. Each
    run's time is its call's own: the previous run's result is released
    before the clock starts (a batch answer of ours is 10,000 dicts, whose
    release took about 1 ms inside the next call's time)."""
    best, result = float("inf"), None
    for _ in range(trials):
        result = None
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return best, result


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def settle():
    # Lets the other OpenMP runtime's idle workers stop spinning before the
    # next side is timed (faiss ships its own libgomp).
    time.sleep(0.2)


# ---- faiss -----------------------------------------------------------------

class FaissSide:
    def __init__(self, data, n_lists, metric):
        d = data.shape[1]
        if metric == "cosine":
            self.index = faiss.IndexIVFFlat(faiss.IndexFlatIP(d), d, n_lists, faiss.METRIC_INNER_PRODUCT)
            data = normalised(data)
        else:
            self.index = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, n_lists, faiss.METRIC_L2)
        self.metric = metric
        self.train_seconds, _ = timed(lambda: self.index.train(data))
        self.add_seconds, _ = timed(lambda: self.index.add(data))

    def search(self, queries, n_probes):
        self.index.nprobe = n_probes
        if self.metric == "cosine":
            queries = normalised(queries)
        _, labels = self.index.search(queries, TOP_K)
        return labels


# ---- ours ------------------------------------------------------------------

class OurSide:
    """One index of this module on in-memory stores, filled and trained."""

    def __init__(self, client, name, data, n_lists, metric, cache_lists):
        self.metric_name = "cosine" if metric == "cosine" else "squared_euclidean"
        config = tv.IndexIVFFlat(data.shape[1], n_lists, self.metric_name)
        self.index = client.create_index(name, KEY, config, max_cache_size=cache_lists)
        ids = [str(i) for i in range(len(data))]
        self.upsert_seconds, _ = timed(lambda: self.index.upsert(ids, data))
        self.train_seconds, _ = timed(lambda: self.index.train(batch_size=2048, max_iters=100,
                                                              tolerance=1e-6, max_memory=0))

    def search(self, queries, n_probes):
        return self.index.query(query_vector=queries, top_k=TOP_K, n_probes=n_probes, greedy=False)

    @staticmethod
    def labels(hits):
        """The hit ids as an array like faiss's, -1 for an empty slot (built
        outside the timed call, as faiss returns arrays)."""
        labels = np.full((len(hits), TOP_K), -1, dtype=np.int64)
        for q, row in enumerate(hits):
            for j, hit in enumerate(row):
                labels[q, j] = int(hit["id"])
        return labels


def kmeans_seconds(client, data, n_lists, metric_name, trials):
    """train_and_serialize on a scratch index: the same k-means that train()
    runs, without fetching or re-storing any item."""
    config = tv.IndexIVFFlat(data.shape[1], n_lists, metric_name)

    def once():
        index = client.create_index("kmeans-scratch", KEY, config)
        start = time.perf_counter()
        index.train_and_serialize(data, batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0,
                                  delete_index=True)
        seconds = time.perf_counter() - start
        del index
        return seconds

    return min(once() for _ in range(trials))


# ---- one data set ----------------------------------------------------------

def run_set(n, d, args, client, metric, with_train, rows, train_rows):
    n_lists = max(1, int(round(n ** 0.5)))
    label = f"{n}x{d}"
    print(f"\n== {label}, {metric}, n_lists {n_lists}, {args.queries} queries, top_k {TOP_K}, "
          f"{thread_count()} threads ==", flush=True)
    data, queries = clustered(n, d, args.queries, seed=n + d)
    truth_seconds, truth = timed(lambda: exact_neighbours(data, queries, TOP_K, metric))
    print(f"exact neighbours (NumPy): {truth_seconds:.2f} s")

    theirs = FaissSide(data, n_lists, metric)
    print(f"faiss: train {theirs.train_seconds:.3f} s, add {theirs.add_seconds:.3f} s")
    settle()

    tag = f"{label}-{metric}"
    base = trimmed_rss()
    cold = OurSide(client, f"cold-{tag}", data, n_lists, metric, cache_lists=0)
    cold_steady = max(1, trimmed_rss() - base)
    print(f"ours (cache off): steady RSS {cold_steady / 1024:.0f} MiB")
    print(f"ours (cache off): upsert {cold.upsert_seconds:.3f} s, train {cold.train_seconds:.3f} s")
    warm = OurSide(client, f"warm-{tag}", data, n_lists, metric, cache_lists=n_lists)
    print(f"ours (cache {n_lists} lists): upsert {warm.upsert_seconds:.3f} s, "
          f"train {warm.train_seconds:.3f} s")
    # One query probing every list passes each list through the cache.
    warm.search(queries[:1], n_lists)
    same_ours = same_theirs = None
    if args.same_lists:
        same_ours, codebook = our_index_and_codebook(tv, client, f"same-{tag}", KEY, data, n_lists, metric)
        same_theirs = faiss_on_codebook(data, codebook, metric)

    if with_train:
        kmeans = kmeans_seconds(client, data, n_lists, cold.metric_name, args.trials)
        faiss_total = theirs.train_seconds + theirs.add_seconds
        train_rows.append((label, metric, n_lists, cold.train_seconds, kmeans, cold.upsert_seconds,
                           theirs.train_seconds, theirs.add_seconds, faiss_total))

    # Each of our two indexes is trained on its own (k-means seeds are
    # random), so recall is given for both and as their mean.
    print(f"{'probes':>6} {'R cold idx':>10} {'R warm idx':>10} {'R ours':>7} {'R faiss':>7} {'diff':>7}"
          f" {'q/s warm':>10} {'q/s cold':>10} {'q/s first':>10} {'q/s faiss':>10} {'warm/f':>7} {'cold/f':>7}"
          f" {'first/f':>7} {'q/s cold(s)':>11} {'q/s faiss(s)':>12} {'cold/s':>7} {'rise MiB':>8} {'peak/st':>7}")
    for n_probes in args.probes:
        faiss_seconds, faiss_labels = best_of(args.trials, lambda: theirs.search(queries, n_probes))
        settle()
        first_seconds = float("nan")
        if args.first:
            fresh = OurSide(client, f"first-{tag}-{n_probes}", data, n_lists, metric, cache_lists=0)
            settle()
            first_seconds, _ = timed(lambda: fresh.search(queries, n_probes))
            fresh.index.delete_index()
            del fresh
        before = trimmed_rss()
        reset_peak()
        cold_seconds, cold_hits = best_of(args.trials, lambda: cold.search(queries, n_probes))
        cold_rise = status_kib("VmHWM") - before
        warm.search(queries, n_probes)
        warm_seconds, warm_hits = best_of(args.trials, lambda: warm.search(queries, n_probes))
        settle()
        same = (float("nan"), float("nan"))
        if same_ours is not None:
            same_theirs.nprobe = n_probes
            search_theirs = (lambda: same_theirs.search(normalised(queries) if metric == "cosine" else queries,
                                                        TOP_K))
            same_faiss_seconds, _ = best_of(args.trials, search_theirs)
            settle()
            same_ours_seconds, _ = best_of(args.trials, lambda: same_ours.query(
                query_vector=queries, top_k=TOP_K, n_probes=n_probes, greedy=False))
            settle()
            same = (args.queries / same_ours_seconds, args.queries / same_faiss_seconds)
        cold_recall = recall(OurSide.labels(cold_hits), truth)
        warm_recall = recall(OurSide.labels(warm_hits), truth)
        ours_recall = (cold_recall + warm_recall) / 2
        faiss_recall = recall(faiss_labels, truth)
        qps = [args.queries / s for s in (warm_seconds, cold_seconds, first_seconds, faiss_seconds)]
        rows.append((label, metric, n_lists, n_probes, ours_recall, faiss_recall, *qps, *same))
        print(f"{n_probes:>6} {cold_recall:>10.4f} {warm_recall:>10.4f} {ours_recall:>7.4f} {faiss_recall:>7.4f} "
              f"{ours_recall - faiss_recall:>+7.4f} {qps[0]:>10.0f} {qps[1]:>10.0f} {qps[2]:>10.0f} "
              f"{qps[3]:>10.0f} {qps[0] / qps[3]:>7.2f} {qps[1] / qps[3]:>7.2f} {qps[2] / qps[3]:>7.2f} "
              f"{same[0]:>11.0f} {same[1]:>12.0f} {same[0] / same[1]:>7.2f} {cold_rise / 1024:>8.0f} "
              f"{(cold_steady + cold_rise) / cold_steady:>7.2f}", flush=True)

    for index in (cold.index, warm.index, same_ours):
        if index is not None:
            index.delete_index()


def verdict(ok):
    return "ok" if ok else "MISS"


def print_summary(rows, train_rows, threads):
    print(f"\n== summary ({threads} threads; R = recall@{TOP_K}, ours the mean of two trainings; "
          f"q/s = queries per second in one batch) ==")
    print(f"{'set':<11} {'metric':<7} {'lists':>5} {'probes':>6} {'R ours':>7} {'R faiss':>7} {'dR':>7} "
          f"{'q/s warm':>9} {'q/s cold':>9} {'q/s first':>9} {'q/s faiss':>9} {'warm/f':>7} {'cold/f':>7} "
          f"{'first/f':>7} {'cold(s)':>9} {'faiss(s)':>9} {'cold/s':>7}  targets")
    for label, metric, n_lists, n_probes, ours, theirs, warm, cold, first, fq, same_cold, same_fq in rows:
        cold_ratio = cold_throughput_ratio(n_probes)
        marks = (f"recall {verdict(ours >= theirs - RECALL_MARGIN)}, "
                 f"warm {verdict(warm >= WARM_THROUGHPUT_RATIO * fq)}")
        if cold_ratio is not None:
            if same_cold == same_cold:  # measured over the same lists
                marks += f", cold (same lists) {verdict(same_cold >= cold_ratio * same_fq)}"
            else:
                marks += f", cold {verdict(cold >= cold_ratio * fq)}"
            if first == first:  # measured (not NaN)
                marks += f", first {verdict(first >= cold_ratio * fq)}"
        print(f"{label:<11} {metric:<7} {n_lists:>5} {n_probes:>6} {ours:>7.4f} {theirs:>7.4f} "
              f"{ours - theirs:>+7.4f} {warm:>9.0f} {cold:>9.0f} {first:>9.0f} {fq:>9.0f} {warm / fq:>7.2f} "
              f"{cold / fq:>7.2f} {first / fq:>7.2f} {same_cold:>9.0f} {same_fq:>9.0f} "
              f"{same_cold / same_fq:>7.2f}  {marks}")
    for label, metric, n_lists, ours, kmeans, upsert, f_train, f_add, f_total in train_rows:
        ratio = ours / f_total
        print(f"train {label} {metric}, {n_lists} lists: ours {ours:.3f} s "
              f"(k-means {kmeans:.3f} s, fetch + re-store {max(0.0, ours - kmeans):.3f} s; "
              f"upsert before it {upsert:.3f} s) vs faiss train + add {f_total:.3f} s "
              f"({f_train:.3f} + {f_add:.3f}): ratio {ratio:.2f}, target <= {TRAIN_TIME_RATIO:g}: "
              f"{verdict(ratio <= TRAIN_TIME_RATIO)}")


def parse_sets(text):
    sets = []
    for item in text.split(","):
        n, d = item.lower().split("x")
        sets.append((int(n), int(d)))
    return sets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="100000x128,20000x384", type=parse_sets,
                        help="comma-separated NxD data sets; the first is used for the training figure")
    parser.add_argument("--probes", default="1,4,16,64", type=lambda s: [int(p) for p in s.split(",")])
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--cosine", action="store_true", help="also run every set under cosine distance")
    parser.add_argument("--skip-train", action="store_true", help="leave out the training figure")
    parser.add_argument("--own-lists", dest="same_lists", action="store_false",
                        help="leave out the cold index and faiss over the same lists")
    parser.add_argument("--first", action="store_true",
                        help="also time the first batch of a freshly built cold index per n_probes")
    args = parser.parse_args()

    threads = thread_count()
    faiss.omp_set_num_threads(threads)
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=0)

    rows, train_rows = [], []
    metrics = ["l2", "cosine"] if args.cosine else ["l2"]
    for position, (n, d) in enumerate(args.sets):
        for metric in metrics:
            with_train = position == 0 and metric == "l2" and not args.skip_train
            run_set(n, d, args, client, metric, with_train, rows, train_rows)
    print_summary(rows, train_rows, threads)


if __name__ == "__main__":
    main()
