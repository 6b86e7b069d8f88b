"""The README's Python examples run as written, each on its own in a fresh
interpreter, a type checker in strict mode accepts each of them, and the
Debian packages it names are those the setup script installs. The examples
that need servers or a model run against the test servers and the stand-in
embedding package: the example hosts, files and model folder below are
replaced by them, and nothing else is changed."""
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import STUBS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
BLOCK = re.compile(r"^```python\n(.*?)^```\n", re.S | re.M)

# Runs one block with its README line in tracebacks.
RUNNER = """
import json, sys
line, code = json.load(open(sys.argv[1]))
exec(compile(code, f"README.md:{line}", "exec"), {"__name__": "__main__"})
"""

SERVER_PLACEHOLDERS = {
    "host=db.example port=5432 dbname=vectors user=app password=secret": "TAVREL_TEST_POSTGRES",
    "host:localhost,port:6380,": "TAVREL_TEST_REDIS_TLS_PORT",
    "/etc/redis/ca.crt": "TAVREL_TEST_REDIS_CA",
    "/etc/redis/client.crt": "TAVREL_TEST_REDIS_CLIENT_CERT",
    "/etc/redis/client.key": "TAVREL_TEST_REDIS_CLIENT_KEY",
}
MODEL_FOLDER = "/srv/models/all-MiniLM-L6-v2"


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def blocks():
    """(README line of the block's first line, code) of every Python block."""
    text = readme()
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def servers():
    wanted = sorted(set(SERVER_PLACEHOLDERS.values()))
    missing = [name for name in wanted if not os.environ.get(name)]
    if missing:
        if os.environ.get("TAVREL_REQUIRE_SERVICES") == "1":
            pytest.fail(f"{', '.join(missing)} not set although the test command started the servers")
        pytest.skip("this README example needs the test servers (scripts/test.sh starts them)")
    return os.environ


def substitute(code):
    """The block with the example servers, files and model replaced by the test ones."""
    code = code.replace(MODEL_FOLDER, "stub-384")
    if not any(placeholder in code for placeholder in SERVER_PLACEHOLDERS):
        return code
    env = servers()
    values = {placeholder: env[name] for placeholder, name in SERVER_PLACEHOLDERS.items()}
    values["host:localhost,port:6380,"] = f"host:localhost,port:{env['TAVREL_TEST_REDIS_TLS_PORT']},"
    for placeholder, value in values.items():
        code = code.replace(placeholder, value)
    return code


def test_every_python_fence_is_a_block_and_every_placeholder_is_used():
    text = readme()
    found = blocks()
    assert found and len(found) == text.count("```python"), "a ```python fence the block pattern does not read"
    for placeholder in [*SERVER_PLACEHOLDERS, MODEL_FOLDER]:
        assert any(placeholder in code for _, code in found), f"no example holds {placeholder!r}: update this test"


@pytest.mark.parametrize("line,code", blocks(), ids=lambda v: f"line-{v}" if isinstance(v, int) else "")
def test_each_readme_example_runs_on_its_own(tmp_path, line, code):
    (tmp_path / "block.json").write_text(json.dumps([line, substitute(code)]))
    env = dict(os.environ, PYTHONPATH=STUBS)  # the stand-in embedding package
    result = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path / "block.json")],
                            capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_strict_type_checker_accepts_every_readme_example(tmp_path):
    # Each block is its own module, as each runs on its own.
    found = blocks()
    for line, code in found:
        (tmp_path / f"readme_{line}.py").write_text(code)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--show-error-codes",
                             *sorted(str(p) for p in tmp_path.glob("readme_*.py"))],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    errors = []
    for message in result.stdout.splitlines():
        match = re.search(r"readme_(\d+)\.py:(\d+): (error: .*)$", message)
        if match:
            errors.append(f"README.md:{int(match.group(1)) + int(match.group(2)) - 1}: {match.group(3)}")
    assert errors == [] and result.returncode == 0, "\n".join(errors) or result.stdout + result.stderr


def test_the_readme_names_the_debian_packages_of_the_list():
    # Every line of the list appears as one code span in the README's table.
    text = readme()
    with open(os.path.join(ROOT, "scripts", "debian-packages.txt")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    for group, releases, *packages in lines:
        assert f"`{' '.join(packages)}`" in text, (group, releases)


def test_the_benchmark_reference_lists_exactly_the_benchmarks_the_entry_point_runs():
    listed = subprocess.run(["bash", os.path.join(ROOT, "bench", "run.sh"), "--list"], capture_output=True,
                            text=True, check=True).stdout.split()
    with open(os.path.join(ROOT, "bench", "README.md"), encoding="utf-8") as f:
        table = f.read().split("## What each benchmark measures")[1].split("\n## ")[0]
    documented = re.findall(r"^\| `([a-z-]+)` \|", table, re.M)
    assert documented == listed
