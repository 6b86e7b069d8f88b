#!/usr/bin/env python3
"""Checks the seams of src/.

Includes only run down the layers: python -> core -> filter -> search ->
engine -> stores -> base. A file may include from its own folder and from any
folder below it; from below core, only core's shared types may be included.
An include that runs back up says a type is in the wrong folder.

The module reads no environment variable: no getenv (or its kin) in src/.

No dynamic_cast crosses folders (subfolders count as folders of their own):
a cast to a type of another folder, or to a type whose base lies in another
folder, says an interface is missing a typed way to reach what it needs.
Casts between standard or third-party types (exceptions) are left alone.

Exits 1 and names each finding.
"""
import pathlib
import re
import sys

LAYERS = ["python", "core", "filter", "search", "engine", "stores", "base"]
SHARED_FROM_CORE = {"core/matrix.h", "core/logger.h", "core/index_config.h", "core/db_config.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
GETENV = re.compile(r"\b(secure_getenv|getenv|environ)\b")
CAST = re.compile(r"\bdynamic_cast\s*<\s*(?:const\s+)?([A-Za-z_][\w:]*)")
TYPE = re.compile(r"^\s*(?:class|struct)\s+(?:\w+\s+(?!final\b))?([A-Za-z_]\w*)\s*(?:final\s*)?(?::\s*([^{]*))?\{", re.M)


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


def sources(src):
    return [p for p in sorted(src.rglob("*")) if p.suffix in (".h", ".cc")]


def code_lines(path):
    """Numbered lines of a file with // comments stripped."""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        yield number, line.split("//", 1)[0]


def environment_reads(src):
    for path in sources(src):
        for number, line in code_lines(path):
            if GETENV.search(line):
                yield f"src/{path.relative_to(src).as_posix()}:{number}: reads the environment"


def declared_types(src):
    """Each project type's folder and the names of its bases."""
    types = {}
    for path in sources(src):
        folder = path.parent.relative_to(src).as_posix()
        for match in TYPE.finditer(path.read_text()):
            bases = re.findall(r"([A-Za-z_][\w:]*)\s*(?:<[^>]*>)?\s*(?:,|$)", match.group(2) or "")
            types.setdefault(match.group(1), (folder, [b.split("::")[-1] for b in bases]))
    return types


def cross_folder_casts(src):
    types = declared_types(src)
    for path in sources(src):
        folder = path.parent.relative_to(src).as_posix()
        for number, line in code_lines(path):
            for name in CAST.findall(line):
                name = name.split("::")[-1]
                if name not in types:
                    continue  # a standard or third-party type
                home, bases = types[name]
                foreign = [home] if home != folder else []
                foreign += [types[b][0] for b in bases if b in types and types[b][0] != folder]
                if foreign:
                    where = ", ".join(sorted(set(foreign)))
                    yield f"src/{path.relative_to(src).as_posix()}:{number}: dynamic_cast to {name} reaches into {where}"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = list(violations(src)) + list(environment_reads(src)) + list(cross_folder_casts(src))
    for line in found:
        print(line)
    if found:
        print(f"layer check: {len(found)} finding(s); includes run {' -> '.join(LAYERS)}")
        return 1
    print("layer check: includes follow the layers; no environment read; no cross-folder dynamic_cast")
    return 0


if __name__ == "__main__":
    sys.exit(main())
