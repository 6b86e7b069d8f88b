"""An independent evaluator of the filter language, in plain Python, for
comparing the module's answers against.

Rules it follows: keys are visited in byte order of their UTF-8 text; a field
condition that is not an operator object means equality; a missing field and
a null field are the same; booleans are not numbers and never equal numbers;
two integers compare by their exact values (2**64 - 1 is not -1), an
integer against a float and two floats as floats;
"$in"/"$nin" and the logical keys read an object's member values, a scalar as
itself and null as nothing; several operators on a missing field each hold
only when they are "$exists": false or "$nin"."""
import re

COMPARISON = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"}
MISSING = object()


class FilterError(Exception):
    """The filter cannot be evaluated on this document."""


def ordered_keys(obj):
    return sorted(obj, key=lambda k: k.encode("utf-8"))


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def is_integer(v):
    return isinstance(v, int) and not isinstance(v, bool)


def as_compared(a, b):
    """Both numbers as the language compares them: exact integers, else floats."""
    if is_integer(a) and is_integer(b):
        return a, b
    return float(a), float(b)


def equal(a, b):
    if is_number(a) and is_number(b):
        x, y = as_compared(a, b)
        return x == y
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    if type(a) is not type(b):
        return False
    return a == b


def elements(value):
    if value is None:
        return []
    if isinstance(value, list):
        return value
    if isinstance(value, dict):
        return [value[k] for k in ordered_keys(value)]
    return [value]


def normalize(f):
    """The normal form: bare conditions become {"$eq": value}; operands stay."""
    if not isinstance(f, dict):
        return f
    out = {}
    for key, value in f.items():
        if key.startswith("$") and key in COMPARISON:
            out[key] = value
        elif key.startswith("$"):
            if isinstance(value, list):
                out[key] = [normalize(e) if isinstance(e, dict) else e for e in value]
            elif isinstance(value, dict):
                out[key] = normalize(value)
            else:
                out[key] = value
        elif isinstance(value, dict) and any(k.startswith("$") for k in value):
            out[key] = normalize(value)
        else:
            out[key] = {"$eq": value}
    return out


def lookup(document, path):
    current = document
    for segment in path.split("."):
        if not isinstance(current, dict) or segment not in current:
            return MISSING
        current = current[segment]
    return MISSING if current is None else current


def matches(f, document):
    if not isinstance(f, dict):
        if f is None or (isinstance(f, list) and not f):
            return True
        raise FilterError("sub-filter is not an object")
    for key in ordered_keys(f):
        value = f[key]
        if key == "$and":
            holds = all(matches(e, document) for e in elements(value))
        elif key == "$or":
            holds = any(matches(e, document) for e in elements(value))
        elif key == "$nor":
            holds = not any(matches(e, document) for e in elements(value))
        elif key == "$not":
            holds = not matches(value, document)
        else:
            holds = field_holds(key, value, document)
        if not holds:
            return False
    return True


def field_holds(path, condition, document):
    x = lookup(document, path)
    if not isinstance(condition, dict):
        return equal(None if x is MISSING else x, condition)
    if x is MISSING:
        if not condition:
            return False
        return all((op == "$exists" and condition[op] is False) or op == "$nin" for op in condition)
    return all(operator_holds(op, condition[op], x) for op in ordered_keys(condition))


def compare(x, a, test):
    if not is_number(a):
        return False
    values = x if isinstance(x, list) else [x]
    return any(is_number(v) and test(*as_compared(v, a)) for v in values)


def operator_holds(op, a, x):
    if op == "$eq":
        return any(equal(e, a) for e in x) if isinstance(x, list) else equal(x, a)
    if op == "$ne":
        return not any(equal(e, a) for e in x) if isinstance(x, list) else not equal(x, a)
    if op == "$gt":
        return compare(x, a, lambda p, q: p > q)
    if op == "$gte":
        return compare(x, a, lambda p, q: p >= q)
    if op == "$lt":
        return compare(x, a, lambda p, q: p < q)
    if op == "$lte":
        return compare(x, a, lambda p, q: p <= q)
    if op == "$exists":
        if not isinstance(a, bool):
            raise FilterError("$exists operand")
        return a
    if op == "$regex":
        if not isinstance(x, str):
            return False
        if not isinstance(a, str):
            raise FilterError("$regex operand")
        return re.search(a, x) is not None
    if op in ("$in", "$nin"):
        values = x if isinstance(x, list) else [x]
        found = any(equal(v, e) for v in values for e in elements(a))
        return found if op == "$in" else not found
    if op == "$type":
        if not isinstance(a, str):
            raise FilterError("$type operand")
        kinds = {"string": lambda v: isinstance(v, str), "number": is_number,
                 "boolean": lambda v: isinstance(v, bool), "array": lambda v: isinstance(v, list),
                 "object": lambda v: isinstance(v, dict)}
        if a not in kinds:
            raise FilterError("$type name")
        return kinds[a](x)
    raise FilterError("operator " + op)
