"""train() against faiss train + add, and the memory training takes.

For each data set and thread count, in one process and one after the other:

  faiss   IndexIVFFlat over IndexFlatL2 with the same n_lists: train + add
          of the same vectors, timed together;
  ours    an index on in-memory stores, upsert of the vectors (not timed),
          then train() with its defaults (batch 2048, 100 passes), timed;
          the k-means share is train_and_serialize on the same vectors with
          the same settings (a scratch index, nothing stored);
  memory  peak RSS during train() (VmHWM, reset just before the call) over
          the trained index's steady state (RSS after training, after
          malloc_trim, minus RSS before the index was created); both are
          taken above that same base.

n_lists = round(sqrt(N)). Threads: faiss.omp_set_num_threads and the
client's cpu_threads get the same count. Every timing is the best of
--trials runs, each on a fresh index; the memory ratio is the largest.

Usage: .venv/bin/python bench/train_vs_faiss.py [--sets 100000x128,500000x32u]
       [--threads 2,8] [--trials 3]
A set is NxD, clustered vectors (Gaussian blobs, as bench/search_vs_faiss.py
builds them), or NxDu for vectors uniform in [-1, 1).
"""
import argparse
import ctypes
import gc
import os
import re
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_vs_faiss import clustered  # noqa: E402  (also imports faiss or exits)

import faiss  # noqa: E402
import tavreldb_lite as tv  # noqa: E402

KEY = bytes(range(32))
TRAIN_RATIO_TARGET = 1.5
MEMORY_RATIO_TARGET = 1.5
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


def data_set(set_name):
    uniform = set_name.endswith("u")
    n, d = (int(part) for part in set_name.rstrip("u").split("x"))
    if uniform:
        rng = np.random.default_rng(n + d)
        return n, d, rng.uniform(-1.0, 1.0, size=(n, d)).astype(np.float32), "uniform"
    return n, d, clustered(n, d, 0, seed=n + d)[0], "clustered"


def faiss_seconds(data, n_lists, threads):
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexIVFFlat(faiss.IndexFlatL2(data.shape[1]), data.shape[1], n_lists, faiss.METRIC_L2)
    start = time.perf_counter()
    index.train(data)
    index.add(data)
    seconds = time.perf_counter() - start
    del index
    return seconds


def ours(data, n_lists, threads):
    """Seconds of train(), peak and steady RSS above the base, in KiB."""
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=threads)
    ids = [str(i) for i in range(len(data))]
    base = trimmed_rss()
    index = client.create_index("train-bench", KEY, tv.IndexIVFFlat(data.shape[1], n_lists, "squared_euclidean"))
    index.upsert(ids, data)
    trimmed_rss()  # what the upsert freed is not training's
    reset_peak()
    start = time.perf_counter()
    index.train(batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") - base
    steady = trimmed_rss() - base
    del index, client, ids
    gc.collect()
    return seconds, peak, steady


def kmeans_seconds(data, n_lists, threads):
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=threads)
    index = client.create_index("kmeans-scratch", KEY, tv.IndexIVFFlat(data.shape[1], n_lists, "squared_euclidean"))
    start = time.perf_counter()
    index.train_and_serialize(data, batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0, delete_index=True)
    seconds = time.perf_counter() - start
    del index, client
    return seconds


def settle():
    # Lets the other OpenMP runtime's idle workers stop spinning (faiss ships
    # its own libgomp) before the next side is timed.
    time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default="100000x128,500000x32u")
    parser.add_argument("--threads", default="2,8")
    parser.add_argument("--trials", type=int, default=3)
    args = parser.parse_args()

    print(f"load average at start: {os.getloadavg()}")
    rows = []
    for set_name in args.sets.split(","):
        n, d, data, kind = data_set(set_name)
        n_lists = max(1, int(round(n ** 0.5)))
        for threads in (int(t) for t in args.threads.split(",")):
            theirs, mine, kmeans, peaks, steadies = [], [], [], [], []
            for _ in range(args.trials):
                theirs.append(faiss_seconds(data, n_lists, threads))
                settle()
                seconds, peak, steady = ours(data, n_lists, threads)
                mine.append(seconds)
                peaks.append(peak / steady)
                steadies.append(steady)
                settle()
                kmeans.append(kmeans_seconds(data, n_lists, threads))
                settle()
            row = (f"{n}x{d}", kind, n_lists, threads, min(mine), min(kmeans), min(theirs), max(peaks),
                   max(steadies) / 1024)
            rows.append(row)
            print(f"{row[0]} {kind}, {n_lists} lists, {threads} threads: train() {row[4]:.3f} s "
                  f"(k-means {row[5]:.3f} s), faiss train + add {row[6]:.3f} s: ratio {row[4] / row[6]:.2f}; "
                  f"peak / steady {row[7]:.2f} (steady {row[8]:.0f} MiB)", flush=True)

    print(f"\n== summary (best of {args.trials}; load average at end {os.getloadavg()}) ==")
    print(f"{'set':<12}{'data':<11}{'lists':>6}{'thr':>4}{'train s':>9}{'kmeans s':>9}{'faiss s':>9}"
          f"{'ratio':>7}{'peak/steady':>12}  targets")
    for name, kind, n_lists, threads, train, kmeans, faiss_total, peak, _ in rows:
        ratio = train / faiss_total
        verdicts = (f"time {'met' if ratio <= TRAIN_RATIO_TARGET else 'NOT met'}, "
                    f"memory {'met' if peak <= MEMORY_RATIO_TARGET else 'NOT met'}")
        print(f"{name:<12}{kind:<11}{n_lists:>6}{threads:>4}{train:>9.3f}{kmeans:>9.3f}{faiss_total:>9.3f}"
              f"{ratio:>7.2f}{peak:>12.2f}  {verdicts}")


if __name__ == "__main__":
    main()
