"""One query per call: latency of ours (list cache warm and cold) against faiss IndexIVFFlat.

For each data set both sides index the same clustered vectors (n_lists =
round(sqrt(N))) and answer the same queries one at a time (a 1 x d array per
call, top_k 10). faiss trains its own lists; a second faiss index ("same")
searches the cold index's lists: its quantizer takes the cold index's
codebook (read out of train_and_serialize's answer), so both scan the same
vectors per probe, and the run prints the share of queries whose top 10
they agree on. The cold target is judged against "same" (k-means differs
between the two libraries, and so do the lists' sizes); --own-lists leaves
"same" out and judges cold against faiss's own lists. Per n_probes the three sides are called in turn for each
query, --calls calls each, so machine noise falls on all three alike; the
figures are the median (p50) and the 99th percentile (p99) of the per-call
wall times, in milliseconds.

  warm   index created with max_cache_size = n_lists, every list cached first
  cold   max_cache_size = 0: every call reads its probed lists' entries and
         decrypts their records; one untimed query over every list first
         works out the list labels, which the index keeps (steady cold)
  first  with --first R: the first call of R freshly built cold indexes,
         which also works out the labels of the lists it probes (p50 and
         p99 of those R calls; quiet runs only)
  floor  the cold path's cryptography alone for the lists a cold call
         probes (label derivation + record decryption, timed apart by the
         native program cold_floor_bench on its own copy of the index, 200
         calls; same data, same n_lists, same thread count); n.cold/fl is
         that program's own cold query over the floor, both on one index
         with the same lists (the Python index is trained apart, so its
         lists differ in size)

Each configuration runs once on a quiet machine and once while a background
load (one busy process per core, started and stopped here) keeps every core
busy. Thread counts: --threads (default: 2 and the machine's core count);
ours through cpu_threads, faiss through faiss.omp_set_num_threads.

Usage: .venv/bin/python bench/single_query_latency.py [--sets 100000x128]
       [--probes 1,16] [--calls 500] [--threads 2,8] [--cosine] [--no-busy]
       [--no-cold] [--first 0] [--floor-bin build/cmake/bench/cold_floor_bench]
       [--own-lists]

--no-cold leaves out the cold side (and its floor): a warm-only run, which
takes seconds instead of minutes.
"""
import argparse
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavreldb_lite as tv
from search_vs_faiss import clustered, normalised
from same_lists import faiss_on_codebook, our_index_and_codebook

try:
    import faiss
except ImportError:
    sys.exit("single_query_latency: faiss is not installed; run .venv/bin/pip install -r bench/requirements.txt")

TOP_K = 10
KEY = bytes(range(32))

# Targets: warm p50 at most this multiple of faiss; cold p50 at most this
# multiple of the cryptographic floor and of faiss; busy p50 at most this
# multiple of quiet.
WARM_RATIO = 1.5
COLD_FLOOR_RATIO = 1.5
COLD_FAISS_RATIO = 5.0
BUSY_RATIO = 2.0
# Calls timed by the native floor program (each also re-encrypts its lists'
# records untimed, so it is kept short).
FLOOR_CALLS = 200
# Calls each side makes in a row before the next side takes its turn.
BLOCK = 25


# ---- background load ---------------------------------------------------------

def _spin():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    x = 0
    while True:
        x += 1


class BusyMachine:
    """One spinning process per core while the block runs."""

    def __enter__(self):
        self.workers = [multiprocessing.Process(target=_spin, daemon=True) for _ in range(os.cpu_count())]
        for w in self.workers:
            w.start()
        time.sleep(0.5)
        return self

    def __exit__(self, *_):
        for w in self.workers:
            w.terminate()
        for w in self.workers:
            w.join()
        time.sleep(0.5)


# ---- sides -------------------------------------------------------------------

def faiss_index(data, n_lists, metric):
    d = data.shape[1]
    if metric == "cosine":
        index = faiss.IndexIVFFlat(faiss.IndexFlatIP(d), d, n_lists, faiss.METRIC_INNER_PRODUCT)
        data = normalised(data)
    else:
        index = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, n_lists, faiss.METRIC_L2)
    index.train(data)
    index.add(data)
    return index


def our_index(client, name, data, n_lists, metric, cache_lists):
    metric_name = "cosine" if metric == "cosine" else "squared_euclidean"
    config = tv.IndexIVFFlat(data.shape[1], n_lists, metric_name)
    index = client.create_index(name, KEY, config, max_cache_size=cache_lists)
    index.upsert([str(i) for i in range(len(data))], data)
    index.train(batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0)
    return index


def same_hits(ours, theirs, queries, metric, n_probes, count=50):
    """The share of the first `count` queries whose top-k ids both sides agree on."""
    agree = 0
    for q in queries[:count]:
        mine = {int(hit["id"]) for hit in ours.query(query_vector=q[None, :], top_k=TOP_K, n_probes=n_probes)[0]}
        _, ids = theirs.search((normalised(q[None, :]) if metric == "cosine" else q[None, :]), TOP_K)
        agree += mine == {int(i) for i in ids[0] if i >= 0}
    return agree / min(count, len(queries))


def percentiles(seconds):
    ms = np.array(seconds) * 1e3
    return float(np.percentile(ms, 50)), float(np.percentile(ms, 99))


def time_calls(sides, queries, calls, block=BLOCK):
    """Per side, the wall time of each call; the sides take turns every
    `block` queries. Turns per query would time each side just after
    another's parallel region, whose threads still spin on the same cores
    (each side has its own OpenMP runtime), so every call would share its
    cores with the other side's spinning team; in blocks only a block's
    first call does."""
    times = {name: [] for name in sides}
    for first in range(0, calls, block):
        for name, call in sides.items():
            for i in range(first, min(calls, first + block)):
                q = queries[i % len(queries)][None, :]
                start = time.perf_counter()
                call(q)
                times[name].append(time.perf_counter() - start)
    return {name: percentiles(t) for name, t in times.items()}


def first_calls(client, name, data, queries, n_lists, metric, n_probes, indexes):
    """p50 and p99 of the first call of `indexes` freshly built cold indexes."""
    seconds = []
    for r in range(indexes):
        index = our_index(client, f"{name}-{r}", data, n_lists, metric, 0)
        q = queries[(r * 7919) % len(queries)][None, :]
        start = time.perf_counter()
        index.query(query_vector=q, top_k=TOP_K, n_probes=n_probes)
        seconds.append(time.perf_counter() - start)
        index.delete_index()
        del index
    return percentiles(seconds)


def cold_floor(floor_bin, data_path, queries_path, n, d, n_lists, metric, n_probes, calls, threads):
    """p50 and p99 of the floor, and of the native cold query, from the native program."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([floor_bin, data_path, queries_path, str(n), str(d), str(n_lists), metric,
                          str(n_probes), str(calls)],
                         env=env, check=True, capture_output=True, text=True).stdout
    values = dict(line.split() for line in out.splitlines() if line.strip())
    return {k: float(v) for k, v in values.items()}


# ---- one data set ------------------------------------------------------------

def run_set(n, d, metric, args, rows, tmp):
    n_lists = max(1, int(round(n ** 0.5)))
    data, queries = clustered(n, d, max(args.calls, 100), seed=n + d + 7)
    data_path = os.path.join(tmp, f"data-{n}x{d}.f32")
    queries_path = os.path.join(tmp, f"queries-{n}x{d}.f32")
    data.tofile(data_path)
    queries.tofile(queries_path)
    for threads in args.threads:
        faiss.omp_set_num_threads(threads)
        memory = tv.DBConfig("memory")
        client = tv.Client(memory, memory, memory, cpu_threads=threads)
        warm = our_index(client, f"warm-{n}x{d}-{threads}", data, n_lists, metric, n_lists)
        cold, centroids = None, None
        if args.cold and args.same_lists:
            cold, centroids = our_index_and_codebook(tv, client, f"cold-{n}x{d}-{threads}", KEY, data, n_lists,
                                                     metric)
        elif args.cold:
            cold = our_index(client, f"cold-{n}x{d}-{threads}", data, n_lists, metric, 0)
        theirs = faiss_index(data, n_lists, metric)
        same = faiss_on_codebook(data, centroids, metric) if centroids is not None else None
        warm.query(query_vector=queries[:1], top_k=TOP_K, n_probes=n_lists)
        if cold is not None:
            cold.query(query_vector=queries[:1], top_k=TOP_K, n_probes=n_lists)
        for n_probes in args.probes:
            theirs.nprobe = n_probes
            if same is not None:
                same.nprobe = n_probes
                print(f"  {n}x{d} probes {n_probes} threads {threads}: cold and faiss on its lists agree on the top "
                      f"{TOP_K} of {same_hits(cold, same, queries, metric, n_probes):.0%} of 50 queries", flush=True)
            sides = {
                "faiss": lambda q, _i=theirs: _i.search(normalised(q) if metric == "cosine" else q, TOP_K),
                "warm": lambda q, _i=warm, _p=n_probes: _i.query(query_vector=q, top_k=TOP_K, n_probes=_p),
            }
            if same is not None:
                sides["same"] = lambda q, _i=same: _i.search(normalised(q) if metric == "cosine" else q, TOP_K)
            if cold is not None:
                sides["cold"] = lambda q, _i=cold, _p=n_probes: _i.query(query_vector=q, top_k=TOP_K, n_probes=_p)
            floor_bin = args.floor_bin if cold is not None else ""
            for load in ("quiet", "busy") if args.busy else ("quiet",):
                if load == "busy":
                    with BusyMachine():
                        figures = time_calls(sides, queries, args.calls, args.block)
                        floor = cold_floor(floor_bin, data_path, queries_path, n, d, n_lists, metric,
                                           n_probes, FLOOR_CALLS, threads) if floor_bin else {}
                else:
                    figures = time_calls(sides, queries, args.calls, args.block)
                    if cold is not None and args.first > 0:
                        figures["first"] = first_calls(client, f"first-{n}x{d}-{threads}-{n_probes}", data,
                                                       queries, n_lists, metric, n_probes, args.first)
                    floor = cold_floor(floor_bin, data_path, queries_path, n, d, n_lists, metric,
                                       n_probes, FLOOR_CALLS, threads) if floor_bin else {}
                row = (f"{n}x{d}", metric, n_lists, n_probes, threads, load, figures, floor)
                rows.append(row)
                print_row(row, flush=True)
        for index in (warm, cold):
            if index is not None:
                index.delete_index()
        del theirs, same


def print_header():
    print(f"{'set':<11} {'metric':<6} {'lists':>5} {'probes':>6} {'thr':>3} {'load':<5} "
          f"{'faiss p50':>9} {'p99':>7} {'warm p50':>9} {'p99':>7} {'cold p50':>9} {'p99':>7} "
          f"{'floor p50':>9} {'p99':>7} {'first p50':>9} {'p99':>7} {'warm/f':>6} {'cold/f':>6} {'first/f':>7} "
          f"{'cold/fl':>7} {'n.cold/fl':>9} {'same p50':>9} {'cold/s':>6}")


def print_row(row, flush=False):
    label, metric, n_lists, n_probes, threads, load, f, floor = row
    fl50, fl99 = floor.get("floor_p50_ms", float("nan")), floor.get("floor_p99_ms", float("nan"))
    native = floor.get("native_cold_p50_ms", float("nan"))
    f = dict(f)
    f.setdefault("cold", (float("nan"), float("nan")))
    f.setdefault("first", (float("nan"), float("nan")))
    f.setdefault("same", (float("nan"), float("nan")))
    faiss50 = f["faiss"][0]
    print(f"{label:<11} {metric:<6} {n_lists:>5} {n_probes:>6} {threads:>3} {load:<5} "
          f"{faiss50:>9.3f} {f['faiss'][1]:>7.3f} {f['warm'][0]:>9.3f} {f['warm'][1]:>7.3f} "
          f"{f['cold'][0]:>9.3f} {f['cold'][1]:>7.3f} {fl50:>9.3f} {fl99:>7.3f} "
          f"{f['first'][0]:>9.3f} {f['first'][1]:>7.3f} {f['warm'][0] / faiss50:>6.2f} "
          f"{f['cold'][0] / faiss50:>6.2f} {f['first'][0] / faiss50:>7.2f} "
          f"{f['cold'][0] / fl50:>7.2f} {native / fl50:>9.2f} {f['same'][0]:>9.3f} "
          f"{f['cold'][0] / f['same'][0]:>6.2f}", flush=flush)


def print_summary(rows):
    print("\n== summary (ms per call; warm/f = warm p50 / faiss p50, cold/f and first/f likewise, "
          "cold/fl = cold p50 / floor p50; same = faiss on the cold index's lists, cold/s = cold p50 / same p50) ==")
    print_header()
    for row in rows:
        print_row(row)
    print("\ntargets:")
    quiet = {(r[0], r[1], r[3], r[4]): r for r in rows if r[5] == "quiet"}
    for r in rows:
        label, metric, _, n_probes, threads, load, f, floor = r
        marks = [f"warm/f {f['warm'][0] / f['faiss'][0]:.2f} {'ok' if f['warm'][0] <= WARM_RATIO * f['faiss'][0] else 'MISS'}"]
        for side in [s for s in ("cold", "first") if s in f]:
            peer = "same" if side == "cold" and "same" in f else "faiss"
            ratio = f[side][0] / f[peer][0]
            name = f"{side}/s" if peer == "same" else f"{side}/f"
            marks.append(f"{name} {ratio:.2f} {'ok' if ratio <= COLD_FAISS_RATIO else 'MISS'}")
        if "floor_p50_ms" in floor:
            ratio = f["cold"][0] / floor["floor_p50_ms"]
            marks.append(f"cold/floor {ratio:.2f} {'ok' if ratio <= COLD_FLOOR_RATIO else 'MISS'}")
        if load == "busy":
            q = quiet.get((label, metric, n_probes, threads))
            if q:
                for side in [s for s in ("warm", "cold") if s in f]:
                    ratio = f[side][0] / q[6][side][0]
                    marks.append(f"busy/quiet {side} {ratio:.2f} {'ok' if ratio <= BUSY_RATIO else 'MISS'}")
        print(f"  {label} {metric} probes {n_probes} threads {threads} {load}: " + ", ".join(marks))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="100000x128")
    parser.add_argument("--probes", default="1,16", type=lambda s: [int(p) for p in s.split(",")])
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--block", type=int, default=BLOCK,
                        help="calls each side makes in a row before the next side takes its turn")
    parser.add_argument("--threads", default=f"2,{os.cpu_count()}",
                        type=lambda s: [int(t) for t in s.split(",")])
    parser.add_argument("--cosine", action="store_true", help="run the sets under cosine instead of L2")
    parser.add_argument("--no-busy", dest="busy", action="store_false", help="leave out the busy-machine runs")
    parser.add_argument("--no-cold", dest="cold", action="store_false", help="leave out the cold side and its floor")
    parser.add_argument("--first", type=int, default=0,
                        help="time the first call of this many freshly built cold indexes per n_probes")
    parser.add_argument("--floor-bin", default="", help="the native cold_floor_bench program")
    parser.add_argument("--own-lists", dest="same_lists", action="store_false",
                        help="let faiss train its own lists instead of taking the cold index's codebook")
    args = parser.parse_args()

    rows = []
    print_header()
    with tempfile.TemporaryDirectory() as tmp:
        for item in args.sets.split(","):
            n, d = (int(v) for v in item.lower().split("x"))
            run_set(n, d, "cosine" if args.cosine else "l2", args, rows, tmp)
    print_summary(rows)


if __name__ == "__main__":
    main()
