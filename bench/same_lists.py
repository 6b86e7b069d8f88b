"""Our index and a faiss IndexIVFFlat over the same lists.

Our k-means and faiss's differ, and so do the sizes of the lists a query
probes, so a latency or throughput ratio between indexes trained apart
measures the lists as much as the search. Here our index is trained as
train() trains (train_and_serialize with the same settings), its coarse
codebook is read out of the serialized answer, and faiss's quantizer takes
that codebook: add() files each vector under its nearest centroid, as our
index does, so both sides scan the same vectors per probe.
"""

import struct

import faiss
import numpy as np



def _field(buf, table, field):
    """Where field `field` of the table at `table` lies, None when absent."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    vtable_size = struct.unpack_from("<H", buf, vtable)[0]
    slot = 4 + 2 * field
    if slot >= vtable_size:
        return None
    offset = struct.unpack_from("<H", buf, vtable + slot)[0]
    return table + offset if offset else None


def _follow(buf, at):
    if at is None:
        raise ValueError("serialized index: a needed field is missing")
    return at + struct.unpack_from("<I", buf, at)[0]


def coarse_codebook(serialized):
    """The first coarse codebook as an (n_centroids, cols) float32 array."""
    buf = bytes(serialized)
    root = _follow(buf, 0)
    quantizer = _follow(buf, _field(buf, root, 2))
    books = _follow(buf, _field(buf, quantizer, 0))
    if struct.unpack_from("<I", buf, books)[0] < 1:
        raise ValueError("serialized index: no coarse codebook")
    book = _follow(buf, books + 4)
    rows = struct.unpack_from("<i", buf, _field(buf, book, 0))[0]
    cols = struct.unpack_from("<I", buf, _field(buf, book, 1))[0]
    data = _follow(buf, _field(buf, book, 2))
    count = struct.unpack_from("<I", buf, data)[0]
    if rows < 1 or count != rows * cols or data + 4 + 4 * count > len(buf):
        raise ValueError("serialized index: codebook sizes do not fit")
    return np.frombuffer(buf, dtype="<f4", count=count, offset=data + 4).reshape(rows, cols).copy()


def normalised(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.where(norms == 0, 1, norms)).astype(np.float32)


def our_index_and_codebook(tv, client, name, key, data, n_lists, metric):
    """A cold index (no list cache) over `data` and its coarse codebook."""
    metric_name = "cosine" if metric == "cosine" else "squared_euclidean"
    scratch = client.create_index(name, key, tv.IndexIVFFlat(data.shape[1], n_lists, metric_name))
    serialized = scratch.train_and_serialize(data, batch_size=2048, max_iters=100, tolerance=1e-6,
                                             delete_index=True)
    del scratch
    index = client.load_serialized_index(serialized, key)
    index.upsert([str(i) for i in range(len(data))], data)
    return index, coarse_codebook(serialized)


def faiss_on_codebook(data, centroids, metric):
    """faiss IndexIVFFlat holding `data` in the lists of `centroids`."""
    d = data.shape[1]
    if metric == "cosine":
        quantizer = faiss.IndexFlatIP(d)
        quantizer.add(normalised(centroids))
        index = faiss.IndexIVFFlat(quantizer, d, len(centroids), faiss.METRIC_INNER_PRODUCT)
        data = normalised(data)
    else:
        quantizer = faiss.IndexFlatL2(d)
        quantizer.add(np.ascontiguousarray(centroids, dtype=np.float32))
        index = faiss.IndexIVFFlat(quantizer, d, len(centroids), faiss.METRIC_L2)
    index.is_trained = True
    index.add(data)
    return index
