#!/usr/bin/env python3
"""Checks the size of every function in src/.

A function runs to at most 80 lines (its whole length, comments and blank
lines included) and takes at most 8 parameters. A function past either
limit is doing several jobs or carrying arguments that belong together;
split it into named steps or group what travels together.

The only exceptions are the SIMD kernels named in EXEMPT: their many
parameters are the lanes and rows of one unrolled loop, passed in registers.

Measured by lizard (scripts/requirements.txt): run with the .venv's Python.
Exits 1 and names each function past a limit; 0 when there is none.
"""
import pathlib
import sys

import lizard

MAX_LENGTH = 80
MAX_PARAMETERS = 8
# (file under src/, function name): SIMD kernels allowed past the limits.
EXEMPT = {
    ("search/pair_runs.h", "CosineManyRun"),
    ("search/pair_runs.h", "CosineNormedManyRun"),
}
SUFFIXES = (".h", ".cc")


def short_name(function):
    """The function's own name, without its namespaces and class."""
    return function.name.split("::")[-1]


def findings(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES:
            continue
        rel = path.relative_to(src).as_posix()
        for function in lizard.analyze_file(str(path)).function_list:
            if (rel, short_name(function)) in EXEMPT:
                continue
            over = []
            if function.length > MAX_LENGTH:
                over.append(f"{function.length} lines")
            if function.parameter_count > MAX_PARAMETERS:
                over.append(f"{function.parameter_count} parameters")
            if over:
                yield f"src/{rel}:{function.start_line}: {function.name} has {' and '.join(over)}"


def unused_exemptions(src):
    """Exempt kernels no longer found: the list must name real functions."""
    for rel, name in sorted(EXEMPT):
        path = src / rel
        names = set()
        if path.exists():
            names = {short_name(f) for f in lizard.analyze_file(str(path)).function_list}
        if name not in names:
            yield f"src/{rel}: exempt function {name} not found"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    problems = list(findings(src)) + list(unused_exemptions(src))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} finding(s): functions may run to {MAX_LENGTH} lines and take {MAX_PARAMETERS} parameters",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
