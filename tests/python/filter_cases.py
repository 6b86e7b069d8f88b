"""Random metadata documents and filters around the numbers where summaries
and comparisons can go wrong, and a trial that checks an untrained and a
trained index against the independent evaluator (filter_reference).

Used by test_filter_differential.py (a fixed small sample) and by
scripts/filter_differential.py (long runs)."""
import json
import random

import numpy as np

from conftest import KEY
from filter_reference import FilterError, matches, normalize

S = 9876543211  # the summaries' range sentinels are -S and S
EDGES = [
    2**53 - 1, 2**53, 2**53 + 1, -(2**53) - 1, -(2**53),
    2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, -(2**63), -(2**63) + 1, -1, 0,
    S, -S, S - 1, -S + 1, S + 1, -S - 1, float(S), -float(S), S + 0.5, -S - 0.5,
    -0.0, 0.0, 1e308, -1e308, 0.5, float(2**53), float(2**63), float(2**64),
]
STRINGS = ["", "a", "ab", "b1", "cab", "x"]
PATTERNS = ["^a", "b$", "a.b", "[0-9]", "x|c", "^$"]
FIELDS = ["x", "y", "o.x", "o"]
ORDERING = ["$gt", "$gte", "$lt", "$lte"]
OPERATORS = ["$eq", "$ne", "$in", "$nin"] + ORDERING * 2 + ["$exists", "$regex", "$type"]
TYPES = ["string", "number", "boolean", "array", "object"]

DIM, LISTS = 4, 4


def number(rng):
    return rng.choice(EDGES) if rng.random() < 0.8 else rng.choice([-2, -1.5, 1, 2.5, 3])


def scalar(rng):
    roll = rng.random()
    if roll < 0.65:
        return number(rng)
    if roll < 0.8:
        return rng.choice(STRINGS)
    if roll < 0.9:
        return rng.choice([True, False])
    return None


def value(rng, depth=0):
    roll = rng.random()
    if depth < 1 and roll < 0.25:
        return [scalar(rng) for _ in range(rng.randrange(1, 4))]
    if depth < 1 and roll < 0.3:
        return {"x": scalar(rng)}
    return scalar(rng)


def document(rng):
    doc = {}
    if rng.random() < 0.85:
        doc["x"] = value(rng)
    if rng.random() < 0.6:
        doc["y"] = value(rng)
    if rng.random() < 0.4:
        doc["o"] = {"x": value(rng, 1)} if rng.random() < 0.8 else value(rng)
    return doc


def operand(rng, op):
    if op in ("$eq", "$ne"):
        return value(rng, 1)
    if op in ORDERING:
        return number(rng)
    if op in ("$in", "$nin"):
        return [scalar(rng) for _ in range(rng.randrange(4))]
    if op == "$exists":
        return rng.random() < 0.5
    if op == "$regex":
        return rng.choice(PATTERNS)
    return rng.choice(TYPES)


def condition(rng):
    op = rng.choice(OPERATORS)
    a = operand(rng, op)
    if a is None:
        a = 0  # a null operand is refused at the top level
    return {op: a}


def sub_filter(rng, depth):
    if depth < 2 and rng.random() < 0.3:
        key = rng.choice(["$and", "$or", "$nor", "$not"])
        if key == "$not":
            return {key: sub_filter(rng, depth + 1)}
        return {key: [sub_filter(rng, depth + 1) for _ in range(rng.randrange(1, 3))]}
    return {rng.choice(FIELDS): condition(rng)}


def top_filter(rng):
    if rng.random() < 0.6:
        return {rng.choice(FIELDS): condition(rng)}
    return sub_filter(rng, 0) if rng.random() < 0.5 else {"$and": [sub_filter(rng, 1), sub_filter(rng, 1)]}


def expected(filters, docs):
    f = normalize(filters)
    return {f"d{i}" for i, doc in enumerate(docs) if matches(f, doc)}


def ids_of(hits):
    return {hit["id"] for hit in hits}


class Trial:
    """The same documents in an untrained index and in one trained part-way
    through its upserts, their vectors spread over LISTS clusters."""

    def __init__(self, tv, client, name, docs, seed=0):
        self.rng = random.Random(seed)
        # The reference reads the documents as the index keeps them: keys as
        # text, a key written twice (1 and "1") holding its last value.
        self.docs = [json.loads(json.dumps(doc)) for doc in docs]
        n = len(docs)
        centres = np.eye(DIM, dtype=np.float32)[:LISTS] * 20
        noise = np.random.default_rng(seed).normal(size=(n, DIM)).astype(np.float32)
        vectors = centres[[self.rng.randrange(LISTS) for _ in range(n)]] + noise
        self.queries = [centre.tolist() for centre in centres]
        rows = [{"id": f"d{i}", "vector": vectors[i].tolist(), "metadata": doc} for i, doc in enumerate(docs)]
        self.untrained = client.create_index(f"u-{name}", KEY, tv.IndexIVFFlat(DIM, LISTS))
        self.trained = client.create_index(f"t-{name}", KEY, tv.IndexIVFFlat(DIM, LISTS))
        self.untrained.upsert(rows)
        half = max(n // 2, LISTS)
        self.trained.upsert(rows[:half])
        self.trained.train()
        if rows[half:]:
            self.trained.upsert(rows[half:])  # summaries kept up by upserts as well

    @classmethod
    def random(cls, tv, client, seed, n_docs):
        rng = random.Random(seed)
        return cls(tv, client, f"r{seed}", [document(rng) for _ in range(n_docs)], seed)

    @classmethod
    def of_documents(cls, tv, client, docs):
        """`docs` first, then documents without their fields, enough to train."""
        return cls(tv, client, "docs", list(docs) + [{"pad": i} for i in range(2 * LISTS)])

    def check(self, filters):
        """Compares every answer for `filters`; returns False when the
        reference refuses the filter (the module must refuse it too)."""
        n = len(self.docs)
        try:
            want = expected(filters, self.docs)
        except FilterError:
            for index in (self.untrained, self.trained):
                try:
                    index.query([self.queries[0]], top_k=n, n_probes=LISTS, filters=filters)
                except (ValueError, RuntimeError):
                    continue
                raise AssertionError(f"accepted a filter the reference refuses: {filters}")
            return False
        for q in self.queries:
            untrained = ids_of(self.untrained.query([q], top_k=n, filters=filters))
            assert untrained == want, f"untrained differs from the reference: {filters}"
            every = ids_of(self.trained.query([q], top_k=n, n_probes=LISTS, filters=filters))
            assert every == untrained, f"trained over every list differs from untrained: {filters}"
            few = ids_of(self.trained.query([q], top_k=n, n_probes=1, filters=filters))
            assert few <= want, f"a hit at one probe fails its filter: {filters}"
        return True
