"""Test stand-in for the sentence_transformers package.

It honours the calls tavreldb_lite makes -- SentenceTransformer(name),
model.encode(...) and model.get_sentence_embedding_dimension() (or its newer
name get_embedding_dimension()) -- with
deterministic results, so tests can check what the module does with them.

Model names:
    "stub-<d>"           dimension d; encode gives embed(text, d) per text.
    "stub-<d>-<mode>"    the same with a misbehaving batch encode, <mode> one of
                         "1d" (a flat array), "short" (one row too few),
                         "float64" (float64 rows), "strided" (a non-contiguous
                         view) or "lists" (plain lists of floats).
    "dim-zero", "dim-negative", "dim-none", "dim-float"
                         report the dimension 0, -1, None or 2.5.
    "dim-raise"          get_sentence_embedding_dimension raises AttributeError.
    "renamed-<d>"        dimension d, reported only by get_embedding_dimension
                         (the newer name); encode as for "stub-<d>".
    "both-<d>"           dimension d, reported by both names, the older one
                         with a FutureWarning, as the newer releases do.
    "unloadable"         the constructor raises OSError.
Setting FAIL_ENCODE makes every encode call raise RuntimeError; setting
FAIL_LOAD makes every construction raise OSError.
"""
import hashlib
import warnings

import numpy as np

constructions = 0  # models built since the last reset()
encode_calls = []  # (argument, keyword arguments) of every encode call
FAIL_ENCODE = False
FAIL_LOAD = False

_REPORTED = {"dim-zero": 0, "dim-negative": -1, "dim-none": None, "dim-float": 2.5, "dim-raise": None}


def reset():
    global constructions, FAIL_ENCODE, FAIL_LOAD
    constructions = 0
    FAIL_ENCODE = False
    FAIL_LOAD = False
    encode_calls.clear()


def embed(text, dimension):
    """The embedding of `text`: values in [-1, 1] drawn from SHA-256 blocks."""
    values = []
    block = 0
    while len(values) < dimension:
        digest = hashlib.sha256(f"{block}:{text}".encode("utf-8")).digest()
        values.extend((byte - 127.5) / 127.5 for byte in digest)
        block += 1
    return np.asarray(values[:dimension], dtype=np.float32)


class SentenceTransformer:
    def __new__(cls, model_name_or_path):
        if cls is SentenceTransformer and model_name_or_path.startswith("renamed-"):
            return super().__new__(_RenamedModel)
        if cls is SentenceTransformer and model_name_or_path.startswith("both-"):
            return super().__new__(_BothNamesModel)
        return super().__new__(cls)

    def __init__(self, model_name_or_path):
        global constructions
        if model_name_or_path == "unloadable" or FAIL_LOAD:
            raise OSError(f"no model named {model_name_or_path}")
        constructions += 1
        self.name = model_name_or_path
        self.mode = None
        if model_name_or_path in _REPORTED:
            self.dimension = _REPORTED[model_name_or_path]
            return
        parts = model_name_or_path.split("-")
        if parts[0] not in ("stub", "renamed", "both") or len(parts) not in (2, 3):
            raise OSError(f"no model named {model_name_or_path}")
        self.dimension = int(parts[1])
        if len(parts) == 3:
            self.mode = parts[2]

    def get_sentence_embedding_dimension(self):
        if self.name == "dim-raise":
            raise AttributeError("this model cannot tell its dimension")
        return self.dimension

    def encode(self, sentences, convert_to_numpy=False, **kwargs):
        encode_calls.append((sentences, dict(kwargs, convert_to_numpy=convert_to_numpy)))
        if FAIL_ENCODE:
            raise RuntimeError("the encoder failed")
        if isinstance(sentences, str):
            return embed(sentences, self.dimension)
        rows = np.stack([embed(text, self.dimension) for text in sentences])
        if self.mode == "1d":
            return rows.reshape(-1)
        if self.mode == "short":
            return rows[:-1]
        if self.mode == "float64":
            return rows.astype(np.float64)
        if self.mode == "strided":
            wide = np.zeros((rows.shape[0], 2 * rows.shape[1]), dtype=np.float32)
            wide[:, ::2] = rows
            return wide[:, ::2]
        if self.mode == "lists":
            return rows.tolist()
        return rows


class _RenamedModel(SentenceTransformer):
    """A model of a newer release: only the new name reports the dimension."""

    def __getattribute__(self, name):
        if name == "get_sentence_embedding_dimension":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def get_embedding_dimension(self):
        return self.dimension


class _BothNamesModel(SentenceTransformer):
    """A model of a release that has the new name and deprecates the old one."""

    def get_sentence_embedding_dimension(self):
        warnings.warn("renamed to get_embedding_dimension", FutureWarning)
        return self.dimension

    def get_embedding_dimension(self):
        return self.dimension
