"""The README's Python examples run as written, one after the other in one
namespace, and the Debian packages it names are those the setup script
installs. The examples that need servers or a model run against the test
servers and the stand-in embedding package: the example hosts, files and
model folder below are replaced by them, and nothing else is changed."""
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

# Runs each block with its README line in tracebacks; stops at the first failure.
RUNNER = """
import json, sys
namespace = {"__name__": "__main__"}
for line, code in json.load(open(sys.argv[1])):
    exec(compile(code, f"README.md:{line}", "exec"), namespace)
"""


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def servers():
    wanted = ["TAVREL_TEST_POSTGRES", "TAVREL_TEST_REDIS_TLS_PORT", "TAVREL_TEST_REDIS_CA",
              "TAVREL_TEST_REDIS_CLIENT_CERT", "TAVREL_TEST_REDIS_CLIENT_KEY"]
    missing = [name for name in wanted if not os.environ.get(name)]
    if missing:
        if os.environ.get("TAVREL_REQUIRE_SERVICES") == "1":
            pytest.fail(f"{', '.join(missing)} not set although the test command started the servers")
        pytest.skip("the README's examples need the test servers (scripts/test.sh starts them)")
    return os.environ


def substitutions(env):
    return {
        "host=db.example port=5432 dbname=vectors user=app password=secret": env["TAVREL_TEST_POSTGRES"],
        "host:localhost,port:6380,": f"host:localhost,port:{env['TAVREL_TEST_REDIS_TLS_PORT']},",
        "/etc/redis/ca.crt": env["TAVREL_TEST_REDIS_CA"],
        "/etc/redis/client.crt": env["TAVREL_TEST_REDIS_CLIENT_CERT"],
        "/etc/redis/client.key": env["TAVREL_TEST_REDIS_CLIENT_KEY"],
        "/srv/models/all-MiniLM-L6-v2": "stub-384",
    }


def test_the_readme_examples_run(tmp_path):
    text = readme()
    for placeholder, value in substitutions(servers()).items():
        assert placeholder in text, f"the README no longer holds {placeholder!r}: update this test"
        text = text.replace(placeholder, value)
    blocks = [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]
    assert len(blocks) >= 5
    (tmp_path / "blocks.json").write_text(json.dumps(blocks))
    env = dict(os.environ, PYTHONPATH=STUBS)  # the stand-in embedding package
    result = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path / "blocks.json")],
                            capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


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
