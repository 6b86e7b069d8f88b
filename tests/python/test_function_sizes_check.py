"""scripts/check_function_sizes.py on small source trees of its own."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_function_sizes.py")
KERNELS = "search/pair_runs.h"


def function(name, lines=3, parameters=1):
    """A C++ function `lines` long in all, taking `parameters` ints."""
    params = ", ".join(f"int p{i}" for i in range(parameters))
    body = ["  x += 1;"] * (lines - 3)
    return "\n".join([f"int {name}({params}) {{", "  int x = 0;", *body, "  return x; }"]) + "\n"


def kernels(lines=3, parameters=9):
    return function("CosineManyRun", lines, parameters) + function("CosineNormedManyRun", lines, parameters)


def run(tmp_path, files):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    done = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, check=False)
    return done.returncode, done.stdout.splitlines()


@pytest.mark.parametrize(
    "text, found",
    [
        (function("AtLimits", lines=80, parameters=8), []),
        (function("Long", lines=81), ["src/engine/a.cc:1: Long has 81 lines"]),
        (function("Wide", parameters=9), ["src/engine/a.cc:1: Wide has 9 parameters"]),
        (function("Both", lines=90, parameters=10), ["src/engine/a.cc:1: Both has 90 lines and 10 parameters"]),
        # A kernel's name is exempt in its own file only.
        (function("CosineManyRun", parameters=9), ["src/engine/a.cc:1: CosineManyRun has 9 parameters"]),
    ],
    ids=["at_limits", "too_long", "too_many_parameters", "both", "kernel_name_elsewhere"],
)
def test_functions_past_a_limit_are_named(tmp_path, text, found):
    code, lines = run(tmp_path, {"engine/a.cc": text, KERNELS: kernels()})
    assert (code, lines) == (1 if found else 0, found)


def test_exempt_kernels_pass_at_any_size(tmp_path):
    assert run(tmp_path, {KERNELS: kernels(lines=120, parameters=12)}) == (0, [])


def test_an_exemption_naming_no_function_fails(tmp_path):
    code, lines = run(tmp_path, {KERNELS: function("CosineManyRun", parameters=9)})
    assert (code, lines) == (1, ["src/search/pair_runs.h: exempt function CosineNormedManyRun not found"])
