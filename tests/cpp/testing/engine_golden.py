#!/usr/bin/env python3
"""Writes testing/engine_golden.h: the bytes an engine must store for one fixed index,
computed here independently of the C++ code (hashlib, hmac, struct and a small
re-implementation of the FlatBuffers builder's layout).

Run from the repository root, with the project's interpreter:
    .venv/bin/python tests/cpp/testing/engine_golden.py
"""
import hashlib
import hmac
import os
import struct

NAME = b"golden-index"
KEY = bytes(range(32))
N_LISTS = 3
TREE_DEPTH = 32
PAYLOAD_SIZE = 8  # two float32 values
ITEM_ID_SIZE = 8
COUNTER_MAP_KEY = 0xFFFFFFFFFFFFFFFF
# The free text of the engine parameters of an index created with a counter
# map and an items marker.
MARKED_STORES = b"marked-stores:1"

# The batches the engine tests add, in order: id, list, vector, metadata,
# contents. The second adds two items to one list and re-adds "a" elsewhere.
BATCHES = [
    [
        (b"a", 2, (1.0, 2.0), b'{"k":1}', b"hello"),
        (b"bb", 0, (3.5, -1.0), b"", b""),
        (b"", 2, (0.0, 0.25), b'{"e":true}', b"\x00\xff"),
    ],
    [
        (b"p", 1, (-2.0, 8.0), b'{"n":"p"}', b"P"),
        (b"q", 1, (0.5, 0.5), b"", b"Q"),
        (b"a", 0, (9.0, 9.0), b'{"k":2}', b"again"),
    ],
]
SUMMARY_PATH = b"color"


def sha3(data):
    return hashlib.sha3_256(data).digest()


def hmac_sha3(key, message):
    return hmac.new(key, message, hashlib.sha3_256).digest()


def be64(digest):
    return struct.unpack(">Q", digest[:8])[0]


def item_key(subkey, item_id):
    return be64(sha3(subkey + item_id))


def seed(name_key, c):
    c_bytes = struct.pack("<I", c)
    return hmac_sha3(name_key, c_bytes) + hmac_sha3(KEY, c_bytes)


def label_and_mask(list_seed, n):
    s = bytearray(list_seed[32:64])
    for b in range(TREE_DEPTH - 1, -1, -1):
        s[0] ^= (n >> (b % 32)) & 1
        s = bytearray(sha3(bytes(s)))
    label = be64(sha3(list_seed[0:16] + bytes(s[0:16])))
    mask = be64(sha3(list_seed[16:32] + bytes(s[16:32])))
    return label, mask


def data_record(item_id, list_id, vector, metadata):
    payload = struct.pack("<2f", *vector)
    return (struct.pack("<II", len(metadata), len(item_id)) + item_id + struct.pack("<I", list_id) + payload +
            metadata)


class FlatBuilder:
    """The FlatBuffers builder's back-to-front layout, for one table of int64
    scalars plus one string, as flatc's generated create function feeds it."""

    def __init__(self):
        self.buf = bytearray()  # grows at the front
        self.minalign = 1
        self.fields = []  # (voffset, position from the end)

    def size(self):
        return len(self.buf)

    def pad(self, n):
        self.buf[0:0] = bytes(n)

    def align(self, size):
        self.minalign = max(self.minalign, size)
        self.pad((-self.size()) % size)

    def prealign(self, length, alignment):
        self.minalign = max(self.minalign, alignment)
        self.pad((-(self.size() + length)) % alignment)

    def push(self, fmt, value):
        data = struct.pack("<" + fmt, value)
        self.align(len(data))
        self.buf[0:0] = data
        return self.size()

    def create_string(self, text):
        self.prealign(len(text) + 1, 4)
        self.buf[0:0] = text + b"\x00"
        self.push("I", len(text))
        return self.size()

    def add_int64(self, voffset, value):
        if value != 0:
            self.fields.append((voffset, self.push("q", value)))

    def add_offset(self, voffset, target):
        self.align(4)
        self.fields.append((voffset, self.push("I", self.size() - target + 4)))

    def end_table(self, start):
        table = self.push("i", 0)
        max_voffset = max(v for v, _ in self.fields) if self.fields else 2
        vt_size = max(max_voffset + 2, 4)
        vtable = [0] * (vt_size // 2)
        vtable[0] = vt_size
        vtable[1] = table - start
        for voffset, pos in self.fields:
            vtable[voffset // 2] = table - pos
        self.fields = []
        vt_pos = self.place_vtable(struct.pack("<%dH" % len(vtable), *vtable))
        # the table's first 4 bytes point back (soffset) to its vtable
        at = self.size() - table
        self.buf[at:at + 4] = struct.pack("<i", vt_pos - table)
        return table

    def place_vtable(self, vt_bytes):
        """Writes the vtable in front; returns its position from the end."""
        self.buf[0:0] = vt_bytes
        return self.size()

    def finish(self, root):
        self.prealign(4, self.minalign)
        self.push("I", self.size() - root + 4)
        return bytes(self.buf)


def engine_config(tree_depth, vocab_size, payload_size, item_id_size, extra=b""):
    b = FlatBuilder()
    text = b.create_string(extra)
    start = b.size()
    b.add_int64(10, item_id_size)
    b.add_int64(8, payload_size)
    b.add_int64(6, vocab_size)
    b.add_int64(4, tree_depth)
    b.add_offset(12, text)
    return b.finish(b.end_table(start))


def c_bytes(data):
    return "{" + ", ".join("0x%02x" % x for x in data) + "}"


def c_string(data):
    # printable ASCII as is, anything else as a 3-digit octal escape (never ambiguous)
    return '"' + "".join(chr(x) if 32 <= x < 127 and chr(x) not in '"\\' else "\\%03o" % x
                         for x in data) + '"'


def write_header(name, lines):
    """Writes testing/<name> from its lines."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    name_key = hmac_sha3(KEY, NAME)
    index_hash = be64(name_key)
    data_subkey = hmac_sha3(KEY, NAME + b".data")
    content_subkey = hmac_sha3(KEY, NAME + b".content")
    centroid_subkey = hmac_sha3(KEY, NAME + b".centroid_metadata")

    counters = [0] * N_LISTS
    batches = []
    counter_maps = []
    for batch in BATCHES:
        rows = []
        for item_id, list_id, vector, metadata, contents in batch:
            n = counters[list_id]
            counters[list_id] += 1
            label, mask = label_and_mask(seed(name_key, list_id), n)
            data_key = item_key(data_subkey, item_id)
            rows.append((item_id, list_id, vector, metadata, contents, n, data_key,
                         item_key(content_subkey, item_id), label, struct.pack("<Q", mask ^ data_key),
                         data_record(item_id, list_id, vector, metadata)))
        batches.append(rows)
        counter_maps.append(b"".join(struct.pack("<I", c) for c in counters))

    # Counter 1 of list 1, and the last counter value a list hands out.
    extra_labels = [(1, 1), (0, 0xFFFFFFFE)]

    out = []
    out.append("// Generated by engine_golden.py; do not edit.")
    out.append("#pragma once\n")
    out.append("#include <cstdint>\n#include <string>\n#include <vector>\n")
    out.append("namespace tavrel::testing::golden {\n")
    out.append("inline const std::string kIndexName = %s;" % c_string(NAME))
    out.append("inline const std::vector<uint8_t> kIndexKey = %s;" % c_bytes(KEY))
    out.append("constexpr int32_t kLists = %d;" % N_LISTS)
    out.append("constexpr uint64_t kPayloadSize = %d;" % PAYLOAD_SIZE)
    out.append("inline const std::vector<uint8_t> kNameKey = %s;" % c_bytes(name_key))
    out.append("constexpr uint64_t kIndexHash = 0x%016xULL;" % index_hash)
    for kind, label in enumerate(["INDEX", "CONFIG", "ITEMS", "DATA"]):
        out.append("constexpr uint64_t kPartition%s = 0x%016xULL;" % (label, (index_hash + kind) % 2**64))
    out.append("inline const std::vector<uint8_t> kDataSubkey = %s;" % c_bytes(data_subkey))
    out.append("inline const std::vector<uint8_t> kContentSubkey = %s;" % c_bytes(content_subkey))
    out.append("inline const std::vector<uint8_t> kCentroidSubkey = %s;" % c_bytes(centroid_subkey))
    out.append("")
    out.append("struct Item {\n  std::string id;\n  uint32_t list;\n  float vector[2];\n  std::string metadata;\n"
               "  std::vector<uint8_t> contents;\n  uint32_t counter;\n  uint64_t data_key;\n  uint64_t content_key;\n"
               "  uint64_t label;\n  std::vector<uint8_t> entry;   // label entry value\n"
               "  std::vector<uint8_t> record;  // DataRecord plaintext\n};\n")
    out.append("inline const std::vector<std::vector<Item>> kBatches = {")
    for rows in batches:
        out.append("  {")
        for (item_id, list_id, vector, metadata, contents, n, data_key, content_key, label, entry, record) in rows:
            out.append("    {std::string(%s, %d), %d, {%rf, %rf}, %s, %s, %d, 0x%016xULL, 0x%016xULL, 0x%016xULL, %s, "
                       "%s}," % (c_string(item_id), len(item_id), list_id, vector[0], vector[1], c_string(metadata),
                                 c_bytes(contents), n, data_key, content_key, label, c_bytes(entry), c_bytes(record)))
        out.append("  },")
    out.append("};")
    out.append("inline const std::vector<Item>& kItems = kBatches[0];\n")
    out.append("// Counter map plaintext after each batch.")
    out.append("inline const std::vector<std::vector<uint8_t>> kCounterMaps = {%s};" %
               ", ".join(c_bytes(m) for m in counter_maps))
    out.append("inline const std::vector<uint8_t>& kCounterMap = kCounterMaps[0];")
    out.append("constexpr uint64_t kCounterMapKey = 0x%016xULL;\n" % COUNTER_MAP_KEY)
    out.append("struct Label {\n  uint32_t list;\n  uint32_t counter;\n  uint64_t label;\n  uint64_t mask;\n};")
    out.append("inline const std::vector<Label> kMoreLabels = {")
    for c, n in extra_labels:
        label, mask = label_and_mask(seed(name_key, c), n)
        out.append("    {%d, %du, 0x%016xULL, 0x%016xULL}," % (c, n, label, mask))
    out.append("};\n")
    out.append("// EngineConfig plaintexts: this index, and one with no lists.")
    out.append("inline const std::vector<uint8_t> kEngineConfig = %s;" %
               c_bytes(engine_config(TREE_DEPTH, N_LISTS, PAYLOAD_SIZE, ITEM_ID_SIZE)))
    out.append("inline const std::vector<uint8_t> kEngineConfigNoLists = %s;" %
               c_bytes(engine_config(TREE_DEPTH, 0, PAYLOAD_SIZE, ITEM_ID_SIZE)))
    out.append("inline const std::vector<uint8_t> kEngineConfigExtra = %s;  // extra_params \"x=1\"" %
               c_bytes(engine_config(TREE_DEPTH, N_LISTS, PAYLOAD_SIZE, ITEM_ID_SIZE, b"x=1")))
    out.append("// This index as created now: its entries mark its stores.")
    out.append("inline const std::vector<uint8_t> kEngineConfigMarked = %s;" %
               c_bytes(engine_config(TREE_DEPTH, N_LISTS, PAYLOAD_SIZE, ITEM_ID_SIZE, MARKED_STORES)))
    out.append("constexpr uint64_t kItemsMarkerKey = 0x%016xULL;" % be64(hmac_sha3(name_key, b"items marker")))
    out.append("inline const std::vector<uint8_t> kItemsMarker = {0x01};  // its plaintext")
    out.append("")
    out.append("inline const std::string kSummaryPath = %s;" % c_string(SUMMARY_PATH))
    out.append("constexpr uint64_t kSummaryKey = 0x%016xULL;" % item_key(centroid_subkey, SUMMARY_PATH))
    out.append("\n}  // namespace tavrel::testing::golden")

    write_header("engine_golden.h", out)


if __name__ == "__main__":
    main()
