import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def tv():
    import tavreldb_lite

    return tavreldb_lite


@pytest.fixture
def restore_logger(tv):
    yield tv.Logger.instance()
    tv.Logger.instance().configure("error")


STUBS = os.path.join(HERE, "stubs")
KEY = bytes(range(1, 33))
NOT_CONNECTED = (
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this function."
)
INSTALL_HINT = (
    "To use automatic embedding functionality, please install the required dependency: "
    'pip install "tavreldb_lite[embeddings]"'
)


@pytest.fixture
def models(monkeypatch):
    """The stand-in sentence_transformers package, importable for one test."""
    sys.modules.pop("sentence_transformers", None)
    monkeypatch.syspath_prepend(STUBS)
    import sentence_transformers

    sentence_transformers.reset()
    yield sentence_transformers
    sys.modules.pop("sentence_transformers", None)


@pytest.fixture
def client(tv):
    memory = tv.DBConfig("memory")
    return tv.Client(memory, memory, memory)


@pytest.fixture
def index(tv, client):
    """An untrained in-memory index of dimension 4."""
    return client.create_index("items", KEY, tv.IndexIVFFlat(4, 2))
