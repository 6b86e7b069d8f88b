"""tavreldb_lite.__version__: the installed package's version, read from its
metadata when first asked for, and a clear AttributeError where there is none."""
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_python(*args, cwd=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd)


def project_version():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        return re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)


def test_version_is_the_project_version_and_read_only_when_asked_for():
    code = (
        "import sys, tavreldb_lite as t\n"
        "print('importlib.metadata' in sys.modules)\n"
        "print(t.__version__)\n"
        "import importlib.metadata as m\n"
        "print(m.version('tavreldb_lite'))\n"
    )
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["False", project_version(), project_version()]


@pytest.mark.parametrize("name", ["version", "__versions__", "Index", "__all__"])
def test_other_module_attributes_stay_missing(tv, name):
    assert not hasattr(tv, name)
    with pytest.raises(AttributeError) as raised:
        getattr(tv, name)
    assert str(raised.value) == f"module 'tavreldb_lite' has no attribute '{name}'"


def test_a_module_not_installed_as_a_package_has_no_version(tmp_path, tv):
    # Without site-packages (-S) the copied module has no package metadata.
    shutil.copy(tv.__file__, tmp_path / "tavreldb_lite.so")
    code = (
        f"import sys; sys.path.insert(0, {str(tmp_path)!r})\n"
        "import tavreldb_lite as t\n"
        "try:\n"
        "    t.__version__\n"
        "except AttributeError as error:\n"
        "    print(error)\n"
    )
    result = run_python("-S", "-c", code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "tavreldb_lite has no __version__: it was not installed as a package (pip install .)"
    )
