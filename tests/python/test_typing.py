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
    """(name, default text or None) of each argument after self, keyword-only
    ones last, and whether they are positional-only."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [repr(ast.literal_eval(d)) for d in args.defaults]
    keyword_only = [
        (a.arg, None if d is None else repr(ast.literal_eval(d))) for a, d in zip(args.kwonlyargs, args.kw_defaults)
    ]
    return [(a.arg, d) for a, d in zip(positional, defaults)][1:] + keyword_only, bool(args.posonlyargs)


def stub_methods():
    """(class name, method name, its definitions: several for an overloaded one)."""
    tree = ast.parse(open(STUBS).read())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            methods = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = {getattr(d, "id", None) for d in item.decorator_list}
                    if "property" not in decorators:
                        methods.setdefault(item.name, []).append(item)
            for name, functions in methods.items():
                yield node.name, name, functions


@pytest.mark.parametrize("class_name,name,functions", list(stub_methods()), ids=lambda v: v if isinstance(v, str) else "")
def test_stub_arguments_match_the_rendered_signatures(class_name, name, functions):
    # The binding library renders each callable's signature as the first line
    # of its docstring: names and defaults there must be the stub's. An
    # overloaded stub narrows the types per calling form: each overload names
    # every argument in the runtime's order, a default it gives is the
    # runtime's, and every runtime default is given by some overload.
    runtime = getattr(getattr(tavreldb_lite, class_name), name)
    signature_line = runtime.__doc__.strip().splitlines()[0]
    actual = runtime_parameters(signature_line)
    if len(functions) == 1:
        expected, positional_only = stub_parameters(functions[0])
        if positional_only:  # unnamed at runtime (arg0, ...): only the count matters
            assert len(actual) == len(expected), signature_line
        else:
            assert actual == expected, signature_line
        return
    given = set()
    for function in functions:
        expected, positional_only = stub_parameters(function)
        assert not positional_only, (function.lineno, signature_line)
        assert [n for n, _ in expected] == [n for n, _ in actual], (function.lineno, signature_line)
        for (_, stub_default), (_, runtime_default) in zip(expected, actual):
            assert stub_default in (None, runtime_default), (function.lineno, signature_line)
        given |= {n for n, d in expected if d is not None}
    assert given == {n for n, d in actual if d is not None}, signature_line


HIT = "TypedDict(tavreldb_lite._Hit, {'id': str, 'distance': float, 'metadata': dict[str, Any]})"
STORED = (
    "TypedDict(tavreldb_lite._StoredItem, {'id'?: str, 'vector'?: list[float], 'contents'?: bytes, "
    "'metadata'?: dict[str, Any]})"
)

# What a type checker makes of each calling form: the answer's type where the
# form tells one query from several, and no error for the forms the guide uses.
INFERRED = [
    ("index.query(np.zeros(4, dtype=np.float32))", f"list[{HIT}]"),
    ("index.query(np.zeros((2, 4), dtype=np.float32), top_k=1)", f"list[list[{HIT}]]"),
    ("index.query(query_contents='a text', top_k=1)", f"list[{HIT}]"),
    ("index.query(None, 'a text')", f"list[{HIT}]"),
    ("index.query([[0.1, 0.2, 0.3, 0.4]], filters={'$and': [{'lang': 'en'}, {'n': {'$gt': 1}}]})",
     "list[Any]"),
    ("index.query(rng.random((3, 4), dtype=np.float32))", "list[Any]"),
    ("index.get(['a'], include=['metadata'])", f"list[{STORED}]"),
    ("index.upsert([{'id': 'a', 'vector': [1, 2, 3, 4], 'metadata': {'n': 1}}, {'id': b'b', 'contents': 'text'}])",
     "None"),
    ("index.upsert(items)", "None"),
    ("index.upsert(['a', b'b'], np.zeros((2, 4), dtype=np.float32))", "None"),
    ("index.upsert(np.arange(2), rng.random((2, 4), dtype=np.float32))", "None"),
]


def test_a_type_checker_types_each_calling_form(tmp_path):
    head = (
        "import numpy as np\n"
        "import tavreldb_lite as tv\n"
        "memory = tv.DBConfig('memory')\n"
        "index = tv.Client(memory, memory, memory).create_index('docs', bytes(range(1, 33)), tv.IndexIVFFlat(4, 2))\n"
        "rng = np.random.default_rng(0)\n"
        "items = [{'id': f'item-{i}', 'vector': [float(i)] * 4, 'metadata': {'i': i}} for i in range(3)]\n"
    )
    program = tmp_path / "program.py"
    program.write_text(head + "".join(f"reveal_type({expression})\n" for expression, _ in INFERRED))
    result = run("-m", "mypy", "--no-incremental", "--strict", "--show-error-codes", str(program), cwd=tmp_path)
    first = head.count("\n") + 1
    revealed = {}
    for line in result.stdout.splitlines():
        if ": note: Revealed type is " in line:
            number = int(line.split(":")[1])
            revealed[INFERRED[number - first][0]] = line.split("Revealed type is ")[1].strip('"')
    assert ": error: " not in result.stdout, result.stdout
    assert revealed == dict(INFERRED), result.stdout
