"""A short tour of tavreldb_lite."""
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

index.delete(["doc-2"])
print("after deleting doc-2:", [item["id"] for item in index.get(["doc-1", "doc-2", "doc-3"], include=[])])

index.delete_index()
print("deleted; name now", repr(index.index_name()))
