"""Import, registration and the interpreter-version check of the module."""
import glob
import os
import shutil
import subprocess
import sys

import pytest


def run_python(code, python=sys.executable, cwd=None, env=None):
    return subprocess.run([python, "-c", code], capture_output=True, text=True, cwd=cwd, env=env)


def test_import_registers_exactly_the_six_classes_and_imports_nothing_heavy():
    code = (
        "import sys, tavreldb_lite as t\n"
        "print(t.__doc__)\n"
        "print(sorted(n for n in vars(t) if not n.startswith('_')))\n"
        "print(sorted(n for n in vars(t) if n.startswith('_') and not n.startswith('__')))\n"
        "print([m for m in ('numpy', 'json', 'sentence_transformers') if m in sys.modules])\n"
        "print(issubclass(t.IndexIVFFlat, t.IndexConfig))\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Pybind11 bindings for TavrelDB"
    assert lines[1] == str(sorted(["DBConfig", "Logger", "IndexConfig", "IndexIVFFlat", "Client", "EncryptedIndex"]))
    assert lines[2] == "['_testing']", "the private entry points of the module's own tests"
    assert lines[3] == "[]"
    assert lines[4] == "True"


@pytest.mark.parametrize("name", ["Logger", "IndexConfig", "EncryptedIndex"])
def test_classes_without_constructor_refuse_construction(tv, name):
    with pytest.raises(TypeError):
        getattr(tv, name)()


def other_interpreters():
    roots = [os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))]
    found = []
    for root in roots:
        for python in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
            version = python.split(os.sep)[-3]
            if not version.startswith("3.10"):
                found.append(python)
    return found


def test_other_interpreter_versions_get_the_version_mismatch_error(tmp_path, tv):
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no interpreter other than 3.10 is installed")
    shutil.copy(tv.__file__, tmp_path / "tavreldb_lite.so")  # a name without the ABI tag
    for python in interpreters:
        probe = "import sys; print(sys.version)"
        version = run_python(probe, python=python).stdout.strip()
        result = run_python(
            "import tavreldb_lite", python=python, cwd=tmp_path, env={"PATH": os.environ.get("PATH", "")}
        )
        expected = (
            "ImportError: Python version mismatch: module was compiled for Python 3.10, "
            f"but the interpreter version is incompatible: {version}."
        )
        assert expected in result.stderr, (python, result.stderr)
