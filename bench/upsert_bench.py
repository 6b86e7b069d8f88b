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

With --trained SETS (NxD, comma-separated), an upsert of N new items into an
index trained on N others (array mode, uniform vectors, sqrt(N) lists) against
faiss IndexIVFFlat add of the same vectors into an index trained and filled
the same way, at each team size of --threads: the speed of ours as a fraction
of faiss's (best of the trials; each trial adds N more on both sides). With
--small SIZES, the native companion trained_upsert_bench times one-item
upserts into a trained index of each size whose items hold a distinct string,
a number or no metadata (bench/trained_upsert_bench.cc). --small-pages
refuses transparent huge pages to this process and the native one (see
trained_upsert_bench's small-pages), so that a run of each measures what the
store's huge pages cost or save the trained upsert on this machine.

Usage: .venv/bin/python bench/upsert_bench.py [--items N] [--dimension D]
       [--trials T] [--native PATH] [--trained 100000x128,500000x32]
       [--threads 2,8] [--small 20000,200000] [--trained-native PATH]
       [--small-pages]
"""
import argparse
import ctypes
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


def trained_vs_faiss(set_name, threads, trials):
    """Seconds of our trained upsert and of faiss add of the same N vectors."""
    import faiss  # the peer, installed by bench/run.sh

    n, d = (int(part) for part in set_name.split("x"))
    n_lists = max(1, int(round(n ** 0.5)))
    data = np.random.default_rng(n + d).uniform(-1.0, 1.0, size=(n, d)).astype(np.float32)
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=threads)
    index = client.create_index("trained", bytes([9] * 32), tv.IndexIVFFlat(d, n_lists, "squared_euclidean"))
    index.upsert([str(i) for i in range(n)], data)
    index.train(batch_size=2048, max_iters=10, tolerance=1e-6, max_memory=0)
    faiss.omp_set_num_threads(threads)
    theirs = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, n_lists, faiss.METRIC_L2)
    theirs.train(data[: min(n, 64 * n_lists)])
    theirs.add(data)
    ours_best = their_best = float("inf")
    for trial in range(trials):
        ids = [f"t{trial}-{i}" for i in range(n)]
        start = time.perf_counter()
        index.upsert(ids, data)
        ours_best = min(ours_best, time.perf_counter() - start)
        time.sleep(0.2)  # lets the other OpenMP runtime's idle workers stop spinning
        start = time.perf_counter()
        theirs.add(data)
        their_best = min(their_best, time.perf_counter() - start)
        time.sleep(0.2)
    del index, client, theirs
    return ours_best, their_best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--dimension", type=int, default=128)
    parser.add_argument("--trials", type=int, default=3)
    parser.add_argument("--native", default=None)
    parser.add_argument("--trained", default="")
    parser.add_argument("--threads", default="2")
    parser.add_argument("--small", default="")
    parser.add_argument("--trained-native", default=None)
    parser.add_argument("--small-pages", action="store_true")
    args = parser.parse_args()
    if args.small_pages:
        refuse_huge_pages()
    if args.trained or args.small:
        trained_figures(args)
        return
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


def refuse_huge_pages():
    """Refuses transparent huge pages to this process from here on."""
    pr_set_thp_disable = 41
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(pr_set_thp_disable, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_THP_DISABLE) failed: {os.strerror(ctypes.get_errno())}")


def trained_figures(args):
    program = args.trained_native or native_program(None).replace("upsert_bench", "trained_upsert_bench")
    for set_name in filter(None, args.trained.split(",")):
        n, d = set_name.split("x")
        for threads in (int(t) for t in args.threads.split(",")):
            ours, theirs = trained_vs_faiss(set_name, threads, args.trials)
            pages = "small-pages" if args.small_pages else "huge-pages"
            output = subprocess.run([program, "bulk", n, d, str(args.trials), str(threads), "squared", pages],
                                    check=True, capture_output=True, text=True).stdout
            native = dict(line.split() for line in output.splitlines())
            seconds = native[f"trained_upsert_seconds_{set_name}"]
            cpu = native[f"trained_upsert_cpu_seconds_{set_name}"]
            print(f"trained upsert {set_name}, {threads} threads, {pages}: ours {ours:.3f} s "
                  f"(natively {float(seconds):.3f} s, {float(cpu):.3f} s of core time), faiss add {theirs:.3f} s")
            figure = f"trained_upsert_speed_vs_faiss_add_{set_name}_{threads}thread"
            if args.small_pages:
                figure += "_small_pages"
            print(f"{figure} {theirs / ours:.2f}", flush=True)
    if args.small:
        for threads in (int(t) for t in args.threads.split(",")):
            output = subprocess.run([program, "small", args.small, "32", "300", str(threads)], check=True,
                                    capture_output=True, text=True).stdout
            for line in output.splitlines():
                key, value = line.split()
                print(f"{key}_{threads}thread {value}", flush=True)


if __name__ == "__main__":
    main()
