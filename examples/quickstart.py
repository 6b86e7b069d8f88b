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
