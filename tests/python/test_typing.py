"""The type stubs shipped with the module: present, found by a type checker,
and in step with the built module's classes, methods, argument names and
defaults."""
import ast
import os
import subprocess
import sys

import pytest

import tavreldb_lite

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(tavreldb_lite.__file__)
STUBS = os.path.join(PACKAGE, "__init__.pyi")


def run(*args, cwd=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd)


def test_stubs_and_marker_are_installed_with_the_module():
    assert os.path.basename(tavreldb_lite.__file__).startswith("__init__.")
    assert os.path.isfile(STUBS)
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))


def test_stubtest_finds_no_difference_from_the_built_module():
    result = run("-m", "mypy.stubtest", "tavreldb_lite", "--allowlist", os.path.join(HERE, "stubtest_allowlist.txt"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_type_checker_reads_the_installed_stubs(tmp_path):
    program = tmp_path / "program.py"
    program.write_text(
        "import numpy as np\n"
        "import tavreldb_lite as tv\n"
        "memory = tv.DBConfig('memory')\n"
        "client = tv.Client(memory, memory, memory, cpu_threads=2)\n"
        "index = client.create_index('docs', bytes(range(1, 33)), tv.IndexIVFFlat(4, 2, 'cosine'))\n"
        "index.upsert(['a'], np.zeros((1, 4), dtype=np.float32))\n"
        "hits = index.query(np.zeros(4, dtype=np.float32), top_k=1, filters={'lang': 'en'})\n"
        "names: list[str] = client.list_indexes()\n"
        "dimension: str = index.index_config()['dimension']\n"
        "index.train(batch_size='big')\n"
    )
    result = run("-m", "mypy", "--no-incremental", "--strict", str(program), cwd=tmp_path)
    errors = [line.split(": error: ")[1] for line in result.stdout.splitlines() if ": error: " in line]
    assert errors == [
        'Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]',
        'Argument "batch_size" to "train" of "EncryptedIndex" has incompatible type "str"; expected "int"  [arg-type]',
    ], result.stdout + result.stderr


def split_top_level(text):
    """Splits `text` at the commas that are not inside brackets or quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_parameters(signature_line):
    """(name, default text or None) of each argument after self in the
    binding library's rendered signature line."""
    inner = signature_line[signature_line.index("(") + 1 : signature_line.rindex(") ->")]
    result = []
    for part in split_top_level(inner)[1:]:
        name_and_type, _, default = part.partition(" = ")
        result.append((name_and_type.split(":")[0].strip(), default or None))
    return result


def stub_parameters(function):
    """(name, default text or None) of each argument after self, and whether
    they are positional-only."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [repr(ast.literal_eval(d)) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(positional, defaults)][1:], bool(args.posonlyargs)


def stub_methods():
    tree = ast.parse(open(STUBS).read())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = {getattr(d, "id", None) for d in item.decorator_list}
                    if "property" not in decorators:
                        yield node.name, item


@pytest.mark.parametrize("class_name,function", list(stub_methods()), ids=lambda v: getattr(v, "name", v))
def test_stub_arguments_match_the_rendered_signatures(class_name, function):
    # The binding library renders each callable's signature as the first line
    # of its docstring: names and defaults there must be the stub's.
    runtime = getattr(getattr(tavreldb_lite, class_name), function.name)
    signature_line = runtime.__doc__.strip().splitlines()[0]
    expected, positional_only = stub_parameters(function)
    actual = runtime_parameters(signature_line)
    if positional_only:  # unnamed at runtime (arg0, ...): only the count matters
        assert len(actual) == len(expected), signature_line
    else:
        assert actual == expected, signature_line
