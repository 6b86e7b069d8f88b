"""One process working on an index kept in a server store, for the tests and
benchmarks of several writers (the key is the tests' KEY). LOCATIONS is a JSON
list of the index, config and items locations, each [kind, table, connection].

  store_writer.py write LOCATIONS NAME WORKER BATCHES BATCH DIM
      upserts at least BATCHES batches of BATCH ids "w<WORKER>-<n>", then goes
      on until its standard input closes; prints [WORKER, items acknowledged
      so far] as a JSON line after each batch.
  store_writer.py train LOCATIONS NAME
      trains the index once when a line arrives on its standard input, then
      prints "trained".
"""
import json
import select
import sys

import numpy as np

import tavreldb_lite as tv

KEY = list(range(1, 33))


def open_index(locations, name):
    return tv.Client(*[tv.DBConfig(*location) for location in json.loads(locations)]).load_index(name, KEY)


def told_to_stop():
    """Whether standard input has closed (or said anything): never waits."""
    return bool(select.select([sys.stdin], [], [], 0)[0])


def write(locations, name, worker, batches, batch, dim):
    index = open_index(locations, name)
    rng = np.random.default_rng(int(worker))
    batches, batch, dim, n = int(batches), int(batch), int(dim), 0
    while n < batches * batch or not told_to_stop():
        index.upsert([f"w{worker}-{n + i}" for i in range(batch)], rng.standard_normal((batch, dim)).astype(np.float32))
        n += batch
        print(json.dumps([int(worker), n]), flush=True)


def train(locations, name):
    index = open_index(locations, name)
    if not sys.stdin.readline():
        sys.exit("store_writer: standard input closed before the word to train")
    index.train()
    print("trained", flush=True)


if __name__ == "__main__":
    {"write": write, "train": train}[sys.argv[1]](*sys.argv[2:])
