"""A short tour of tavreldb_lite."""
import numpy as np
import tavreldb_lite as tv

config = tv.IndexIVFFlat(dimension=128, n_lists=16, metric="cosine")
print("index config:", config.dimension, config.metric, config.index_type, config.n_lists())

copy = config.clone()
print("clone is an", type(copy).__name__, "with", copy.n_lists(), "lists")

memory = tv.DBConfig("memory")
client = tv.Client(memory, memory, memory, cpu_threads=2)
print("client threads:", client.get_cpu_threads(), "gpu:", client.is_gpu_enabled())

logger = tv.Logger.instance()
logger.configure("info")
logger.info("tavreldb_lite is ready")
logger.configure("error")

# An index in memory. The key protects everything the index stores; keep it secret.
key = bytes(range(1, 33))
index = client.create_index("quickstart", key, tv.IndexIVFFlat(dimension=4, n_lists=2))
print("index:", index.index_name(), index.index_config())

index.upsert([
    {"id": "doc-1", "vector": [0.1, 0.2, 0.3, 0.4], "contents": "first document", "metadata": {"lang": "en"}},
    {"id": "doc-2", "vector": [0.4, 0.3, 0.2, 0.1], "contents": b"\x00raw bytes", "metadata": {"lang": "fr"}},
    {"id": "doc-3", "vector": [1.0, 0.0, 0.0, 1.0]},
])
for item in index.get(["doc-1", "doc-2", "doc-3"]):
    print("got:", item)

# Before training, a query compares the query with every item.
print("nearest to doc-1:", index.query([[0.1, 0.2, 0.3, 0.4]], top_k=2))

index.delete(["doc-2"])
print("after deleting doc-2:", [item["id"] for item in index.get(["doc-1", "doc-2", "doc-3"], include=[])])

# Training clusters the vectors into n_lists lists; a query then searches
# only the n_probes lists nearest to it. Queries can come in batches.
rng = np.random.default_rng(0)
centres = rng.normal(size=(2, 4)).astype(np.float32) * 5
more = np.concatenate([centre + rng.normal(scale=0.1, size=(50, 4)).astype(np.float32) for centre in centres])
index.upsert([f"point-{i}" for i in range(len(more))], more)
index.train()
print("trained:", index.is_trained())
hits = index.query(more[:2], top_k=3, n_probes=1, include=["distance"])
for query_hits in hits:
    print("hits:", [(hit["id"], round(hit["distance"], 3)) for hit in query_hits])

index.delete_index()
print("deleted; name now", repr(index.index_name()))
