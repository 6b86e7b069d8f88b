"""An independent writer of serialized-index buffers, for tests.

FlatBuffers bytes laid out front to back by hand (the library builds back to
front), so a buffer the module accepts here was not produced by its own
writer. Tables use 4-byte slots; every referenced object follows the field
that points at it, as FlatBuffers' unsigned offsets require.
"""
import struct


class _Layout:
    def __init__(self):
        self.buf = bytearray(4)  # the root offset, filled in by finish()

    def align(self, n):
        self.buf.extend(b"\0" * (-len(self.buf) % n))

    def patch_offset(self, field_pos, target_pos):
        struct.pack_into("<I", self.buf, field_pos, target_pos - field_pos)

    def string(self, text):
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        self.align(4)
        pos = len(self.buf)
        self.buf += struct.pack("<I", len(data)) + data + b"\0"
        return pos

    def floats(self, values):
        self.align(4)
        pos = len(self.buf)
        self.buf += struct.pack("<I", len(values)) + struct.pack(f"<{len(values)}f", *values)
        return pos

    def tables(self, tables):
        self.align(4)
        pos = len(self.buf)
        self.buf += struct.pack("<I", len(tables)) + b"\0" * (4 * len(tables))
        for i, fields in enumerate(tables):
            self.patch_offset(pos + 4 + 4 * i, self.table(fields))
        return pos

    def table(self, fields):
        """fields: one entry per field id, None for an absent field, else
        (kind, value) with kind "u32", "i32", "bool", "string", "table",
        "tables" or "floats"."""
        self.align(4)
        vtable_pos = len(self.buf)
        vtable_size = 4 + 2 * len(fields)
        table_pos = vtable_pos + vtable_size + (-(vtable_pos + vtable_size) % 4)
        present = [i for i, field in enumerate(fields) if field is not None]
        offsets = [0] * len(fields)
        for slot, i in enumerate(present):
            offsets[i] = 4 + 4 * slot
        self.buf += struct.pack(f"<HH{len(fields)}H", vtable_size, 4 + 4 * len(present), *offsets)
        self.align(4)
        assert len(self.buf) == table_pos
        self.buf += struct.pack("<i", table_pos - vtable_pos) + b"\0" * (4 * len(present))
        for i in present:
            kind, value = fields[i]
            field_pos = table_pos + offsets[i]
            if kind == "u32":
                struct.pack_into("<I", self.buf, field_pos, value)
            elif kind == "i32":
                struct.pack_into("<i", self.buf, field_pos, value)
            elif kind == "bool":
                self.buf[field_pos] = 1 if value else 0
            else:
                target = {"string": self.string, "table": self.table, "tables": self.tables,
                          "floats": self.floats}[kind](value)
                self.patch_offset(field_pos, target)
        return table_pos

    def finish(self, root_fields):
        root = self.table(root_fields)
        struct.pack_into("<I", self.buf, 0, root)
        return bytes(self.buf)


def serialized_index(name, dimension, n_lists, metric="Euclidean", model="", centroids=None):
    """The serialized form of an index; trained when `centroids` (a list of
    rows) is given."""
    coarse = []
    if centroids is not None:
        flat = [value for row in centroids for value in row]
        coarse = [[("i32", len(centroids)), ("u32", dimension), ("floats", flat)]]
    config = [("string", "IVFFLAT"), ("u32", dimension), ("string", metric), ("u32", n_lists), None, None,
              ("string", model)]
    quantizer = [("tables", coarse), ("tables", [])]
    root = [("string", name), ("table", config), ("table", quantizer),
            ("bool", True) if centroids is not None else None]
    return _Layout().finish(root)
