"""One process working on an index kept in PostgreSQL, for the tests and
benchmarks of several writers (the key is the tests' KEY):

  pg_writer.py write CONN INDEX_TABLE CONFIG_TABLE NAME WORKER SECONDS BATCH DIM
      upserts batches of ids "w<WORKER>-<n>" until SECONDS are up; prints
      [WORKER, items acknowledged so far] as a JSON line after each batch.
  pg_writer.py train CONN INDEX_TABLE CONFIG_TABLE NAME DELAY
      waits DELAY seconds, trains the index once and prints "trained".
"""
import json
import sys
import time

import numpy as np

import tavreldb_lite as tv

KEY = list(range(1, 33))


def open_index(conn, index_table, config_table, name):
    locations = [tv.DBConfig("postgres", t, conn) for t in (index_table, config_table, index_table)]
    return tv.Client(*locations).load_index(name, KEY)


def write(conn, index_table, config_table, name, worker, seconds, batch, dim):
    index = open_index(conn, index_table, config_table, name)
    rng = np.random.default_rng(int(worker))
    end, n = time.monotonic() + float(seconds), 0
    batch, dim = int(batch), int(dim)
    while time.monotonic() < end:
        index.upsert([f"w{worker}-{n + i}" for i in range(batch)], rng.standard_normal((batch, dim)).astype(np.float32))
        n += batch
        print(json.dumps([worker, n]), flush=True)


def train(conn, index_table, config_table, name, delay):
    index = open_index(conn, index_table, config_table, name)
    time.sleep(float(delay))
    index.train()
    print("trained", flush=True)


if __name__ == "__main__":
    {"write": write, "train": train}[sys.argv[1]](*sys.argv[2:])
