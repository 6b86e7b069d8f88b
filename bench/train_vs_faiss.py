"""train() against faiss train + add, an upsert into the trained index
against faiss add, and the memory the untrained upsert and training take.

For each data set and thread count, in one process and one after the other:

  faiss   IndexIVFFlat over IndexFlatL2 with the same n_lists: train + add
          of the same vectors, timed together; then add of the same vectors
          again, timed alone;
  ours    an index on in-memory stores, upsert of the vectors (array form,
          untrained), then train() with its defaults (batch 2048, 100
          passes), timed; then an upsert of the same vectors again under
          new ids into the trained index, timed, with the fresh memory it
          touched (huge pages the machine handed out, small pages this
          process faulted in: on a VM whose host takes back freed memory,
          the first write of a huge page can cost several times a small
          one's, so this reads beside the upsert's time); the k-means share is
          train_and_serialize on the same vectors with the same settings
          (a scratch index, nothing stored);
  memory  peak RSS during the untrained upsert and during train() (VmHWM,
          reset just before the call) over the steady state after it (RSS
          after malloc_trim), both above the RSS before the index was
          created, each trial of ours in a fresh process.

The BLAS library and kernel the module runs are printed first.

n_lists = round(sqrt(N)). Threads: faiss.omp_set_num_threads and the
client's cpu_threads get the same count. Every timing is the best of
--trials runs, each on a fresh index; the memory ratio is the largest.

Usage: .venv/bin/python bench/train_vs_faiss.py [--sets 100000x128,500000x32u]
       [--threads 2,8] [--trials 3]
A set is NxD, clustered vectors (Gaussian blobs, as bench/search_vs_faiss.py
builds them), or NxDu for vectors uniform in [-1, 1).
"""
import argparse
import gc
import multiprocessing
import os
import resource
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blas_kernel import blas_kernel  # noqa: E402
from search_vs_faiss import clustered, reset_peak, status_kib, trimmed_rss  # noqa: E402  (also imports faiss or exits)

import faiss  # noqa: E402
import tavreldb_lite as tv  # noqa: E402

KEY = bytes(range(32))
TRAIN_RATIO_TARGET = 1.5
MEMORY_RATIO_TARGET = 1.5
UPSERT_SPEED_TARGET = 0.5


def data_set(set_name):
    uniform = set_name.endswith("u")
    n, d = (int(part) for part in set_name.rstrip("u").split("x"))
    if uniform:
        rng = np.random.default_rng(n + d)
        return n, d, rng.uniform(-1.0, 1.0, size=(n, d)).astype(np.float32), "uniform"
    return n, d, clustered(n, d, 0, seed=n + d)[0], "clustered"


def faiss_seconds(data, n_lists, threads):
    """Seconds of train + add, and of a second add of the same vectors."""
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexIVFFlat(faiss.IndexFlatL2(data.shape[1]), data.shape[1], n_lists, faiss.METRIC_L2)
    start = time.perf_counter()
    index.train(data)
    index.add(data)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    index.add(data)
    add_seconds = time.perf_counter() - start
    del index
    return seconds, add_seconds


def ours(set_name, n_lists, threads):
    """Seconds of train() and of the trained upsert; peak over steady RSS of
    the untrained upsert and of train(). Run in a fresh process (see
    fresh_process), which makes the data again."""
    data = data_set(set_name)[2]
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=threads)
    ids = [str(i) for i in range(len(data))]
    more_ids = [f"b{i}" for i in range(len(data))]
    base = trimmed_rss()
    index = client.create_index("train-bench", KEY, tv.IndexIVFFlat(data.shape[1], n_lists, "squared_euclidean"))
    reset_peak()
    index.upsert(ids, data)
    upsert_peak = status_kib("VmHWM") - base
    upsert_steady = trimmed_rss() - base
    reset_peak()
    start = time.perf_counter()
    index.train(batch_size=2048, max_iters=100, tolerance=1e-6, max_memory=0)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") - base
    steady = trimmed_rss() - base
    huge, faults = fresh_pages()
    start = time.perf_counter()
    index.upsert(more_ids, data)
    upsert_seconds = time.perf_counter() - start
    huge_after, faults_after = fresh_pages()
    huge_mib = (huge_after - huge) * 2
    small_mib = max(0, (faults_after - faults) - (huge_after - huge)) * 4 / 1024
    del index, client, ids, more_ids
    gc.collect()
    return seconds, upsert_seconds, upsert_peak / upsert_steady, peak / steady, steady, (huge_mib, small_mib)


def fresh_pages():
    """Huge pages handed out so far on the whole machine, and this
    process's page faults (a huge page's fault counts as one)."""
    huge = 0
    with open("/proc/vmstat") as f:
        for line in f:
            if line.startswith("thp_fault_alloc "):
                huge = int(line.split()[1])
    return huge, resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def fresh_process(function, *args):
    """function(*args) in a new interpreter: memory that an earlier trial
    freed but the allocator kept would otherwise be reused unseen and make
    the steady state look smaller than it is."""
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        return pool.submit(function, *args).result()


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
    print(f"BLAS: {blas_kernel()}")
    rows = []
    for set_name in args.sets.split(","):
        n, d, data, kind = data_set(set_name)
        n_lists = max(1, int(round(n ** 0.5)))
        for threads in (int(t) for t in args.threads.split(",")):
            theirs, their_adds, mine, upserts, kmeans, upsert_peaks, peaks, steadies = ([] for _ in range(8))
            upsert_pages = []
            for _ in range(args.trials):
                seconds, add_seconds = faiss_seconds(data, n_lists, threads)
                theirs.append(seconds)
                their_adds.append(add_seconds)
                settle()
                seconds, upsert_seconds, upsert_peak, peak, steady, pages = fresh_process(
                    ours, set_name, n_lists, threads)
                upsert_pages.append((upsert_seconds, pages))
                mine.append(seconds)
                upserts.append(upsert_seconds)
                upsert_peaks.append(upsert_peak)
                peaks.append(peak)
                steadies.append(steady)
                settle()
                kmeans.append(kmeans_seconds(data, n_lists, threads))
                settle()
            row = (f"{n}x{d}", kind, n_lists, threads, min(mine), min(kmeans), min(theirs), min(upserts),
                   min(their_adds), max(upsert_peaks), max(peaks), max(steadies) / 1024)
            rows.append(row)
            print(f"{row[0]} {kind}, {n_lists} lists, {threads} threads: train() {row[4]:.3f} s "
                  f"(k-means {row[5]:.3f} s), faiss train + add {row[6]:.3f} s: ratio {row[4] / row[6]:.2f}; "
                  f"trained upsert {row[7]:.3f} s, faiss add {row[8]:.3f} s: speed {row[8] / row[7]:.2f} of faiss; "
                  f"peak / steady: untrained upsert {row[9]:.2f}, train() {row[10]:.2f} "
                  f"(steady {row[11]:.0f} MiB)", flush=True)
            print("  trained upserts: " + "; ".join(
                f"{s:.3f} s, {h:.0f} MiB fresh in huge pages and {m:.0f} MiB in small ones"
                for s, (h, m) in upsert_pages), flush=True)

    print(f"\n== summary (best of {args.trials}; load average at end {os.getloadavg()}) ==")
    print(f"{'set':<12}{'data':<11}{'lists':>6}{'thr':>4}{'train s':>9}{'kmeans s':>9}{'faiss s':>9}"
          f"{'ratio':>7}{'upsert s':>9}{'add s':>8}{'speed':>7}{'peak/steady':>13}  targets")
    for name, kind, n_lists, threads, train, kmeans, faiss_total, upsert, add, upsert_peak, peak, _ in rows:
        ratio = train / faiss_total
        speed = add / upsert
        memory_met = max(upsert_peak, peak) <= MEMORY_RATIO_TARGET
        verdicts = (f"time {'met' if ratio <= TRAIN_RATIO_TARGET else 'NOT met'}, "
                    f"upsert {'met' if speed >= UPSERT_SPEED_TARGET else 'NOT met'}, "
                    f"memory {'met' if memory_met else 'NOT met'}")
        print(f"{name:<12}{kind:<11}{n_lists:>6}{threads:>4}{train:>9.3f}{kmeans:>9.3f}{faiss_total:>9.3f}"
              f"{ratio:>7.2f}{upsert:>9.3f}{add:>8.3f}{speed:>7.2f}{upsert_peak:>6.2f} /{peak:>5.2f}  {verdicts}")

if __name__ == "__main__":
    main()
