"""scripts/check_layers.py on small source trees of its own."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# A lock interface in stores/ and a kind of it in stores/redis/, a memo base
# in engine/ and a filter's memo built on it.
TYPES = {
    "stores/keystore.h": "class WriterLock {\n public:\n  virtual ~WriterLock();\n};\n",
    "stores/redis/redis_writer_lock.h": "class RedisWriterLock final : public WriterLock {\n};\n",
    "engine/list_memo.h": "struct ListMemo {\n  virtual ~ListMemo();\n};\n",
    "filter/filter_memo.h": "class FilterMemo final : public ListMemo {\n};\n",
}


def run(tmp_path, files):
    for rel, text in {**TYPES, **files}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    done = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, check=False)
    return done.returncode, [line for line in done.stdout.splitlines() if not line.startswith("layer check:")]


@pytest.mark.parametrize(
    "rel, text, found",
    [
        ("engine/a.cc", '#include "stores/keystore.h"\n#include "base/x.h"\n', []),
        ("engine/a.cc", '#include "search/x.h"\n', ["src/engine/a.cc:1: includes search/x.h from a lower layer"]),
        ("search/a.cc", '#include "core/matrix.h"\n', []),
        ("core/a.cc", 'const char* v = std::getenv("X");\n', ["src/core/a.cc:1: reads the environment"]),
        ("base/a.cc", "char* v = secure_getenv(name);\n", ["src/base/a.cc:1: reads the environment"]),
        ("core/a.cc", "// getenv is never called here\n", []),
        # A lock's kind found by casting across folders, even within stores/.
        ("stores/redis/a.cc", "auto* r = dynamic_cast<const RedisWriterLock*>(lock);\n",
         ["src/stores/redis/a.cc:1: dynamic_cast to RedisWriterLock reaches into stores"]),
        # The filter's own type, but reached from the engine's base.
        ("filter/a.cc", "auto* m = dynamic_cast<FilterMemo*>(slot);\n",
         ["src/filter/a.cc:1: dynamic_cast to FilterMemo reaches into engine"]),
        ("python/a.cc", "auto* m = dynamic_cast<tavrel::ListMemo*>(slot);\n",
         ["src/python/a.cc:1: dynamic_cast to ListMemo reaches into engine"]),
        # Library types (exceptions) are left alone.
        ("filter/a.cc", "auto* e2 = dynamic_cast<const Json::parse_error*>(&e);\n", []),
    ],
    ids=["down_the_layers", "up_a_layer", "core_shared_type", "getenv", "secure_getenv", "comment_only",
         "cast_into_a_parent_folder", "cast_from_a_base_elsewhere", "cast_to_a_foreign_type", "library_type"],
)
def test_findings_are_named(tmp_path, rel, text, found):
    code, lines = run(tmp_path, {rel: text})
    assert (code, lines) == (1 if found else 0, found)
