#!/usr/bin/env python3
"""Checks that includes only run down the layers of src/.

python -> core -> filter -> search -> engine -> stores -> base: a file may
include from its own folder and from any folder below it. From below core,
only core's shared types may be included. An include that runs back up says
a type is in the wrong folder. Exits 1 and names each such include.
"""
import pathlib
import re
import sys

LAYERS = ["python", "core", "filter", "search", "engine", "stores", "base"]
SHARED_FROM_CORE = {"core/matrix.h", "core/logger.h", "core/index_config.h", "core/db_config.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')


def violations(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        rel = path.relative_to(src)
        here = rel.parts[0]
        if here not in rank:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in rank:
                continue
            target = f"{match.group(1)}/{match.group(2)}"
            if rank[match.group(1)] >= rank[here] or target in SHARED_FROM_CORE:
                continue
            yield f"src/{rel.as_posix()}:{number}: includes {target} from a lower layer"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = list(violations(src))
    for line in found:
        print(line)
    if found:
        print(f"layer check: {len(found)} include(s) against the order {' -> '.join(LAYERS)}")
        return 1
    print("layer check: includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
