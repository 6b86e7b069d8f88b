/*
 * Checks the byte codec and the engine parameter format against known bytes. Fixed-width integers,
 * data records, counter maps and cipher blob framing are encoded and compared with expected bytes
 * or testing::golden layouts, then decoded back. Readers are also fed truncated, overlong and
 * overflowing input. On failure, the record reader clears its output view, and the counter map
 * reader leaves its output vector as it was. EngineParams are serialized to golden buffers and
 * parsed back, and any truncation before the data's last byte must fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine_config.h"
#include "testing/engine_golden.h"

namespace tavrel {
namespace codec_test {

using Bytes = std::vector<uint8_t>;

// Copies the raw in-memory bytes of n floats into a buffer of n * sizeof(float) bytes, with no
// byte-order conversion.
Bytes FloatBytes(const float* values, size_t n) {
  Bytes out(n * sizeof(float));
  std::memcpy(out.data(), values, out.size());
  return out;
}

// All three writers append to one buffer, so the expected bytes run 1 through 0x14 (4 + 8 + 8 = 20
// bytes). The fixed-width writers put the low byte first, and the big-endian writer puts the high
// byte first. This is why 0x0d is written first for 0x0d0e0f1011121314.
TEST(CodecTest, FixedWidthIntegersHaveTheirStatedByteOrder) {
  Bytes out;
  PutFixed32(&out, 0x04030201u);
  PutFixed64(&out, 0x0c0b0a0908070605ull);
  PutBigEndian64(&out, 0x0d0e0f1011121314ull);
  Bytes expected;
  for (uint8_t b = 1; b <= 0x14; ++b) expected.push_back(b);
  EXPECT_EQ(out, expected);

  ByteView in(out);
  uint32_t a = 0;
  uint64_t b = 0, c = 0;
  ASSERT_TRUE(GetFixed32(&in, &a));
  ASSERT_TRUE(GetFixed64(&in, &b));
  ASSERT_TRUE(GetBigEndian64(&in, &c));
  EXPECT_EQ(a, 0x04030201u);
  EXPECT_EQ(b, 0x0c0b0a0908070605ull);
  EXPECT_EQ(c, 0x0d0e0f1011121314ull);
  // Each successful Get advances the view, so a size of zero shows that the three reads consumed
  // exactly the 20 bytes written.
  EXPECT_EQ(in.size, 0u);
}

// For each size from 0 to 7, both 8-byte reads must fail, and the 4-byte read succeeds only from 4
// bytes up. Below 4 bytes, no read may shrink the view.
TEST(CodecTest, ShortInputFailsAndIsNotConsumed) {
  const Bytes seven(7, 0xFF);
  for (size_t size = 0; size < 8; ++size) {
    ByteView in(seven.data(), size);
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    EXPECT_FALSE(GetFixed64(&in, &v64)) << size;
    EXPECT_FALSE(GetBigEndian64(&in, &v64)) << size;
    // The two 64-bit reads ran first and failed, so this read still sees all size bytes.
    EXPECT_EQ(GetFixed32(&in, &v32), size >= 4) << size;
    if (size < 4) {
      // Only checked below 4 bytes, because a successful 32-bit read legitimately consumed 4
      // bytes.
      EXPECT_EQ(in.size, size);
    }
  }
}

// Each golden item must encode to its stored record exactly, DataRecordSize must predict that
// length, and decoding must recover every field. The payload is two floats, 8 bytes.
TEST(CodecTest, DataRecordsMatchTheIndependentLayout) {
  for (const auto& item : testing::golden::kItems) {
    Bytes record;
    const Bytes payload = FloatBytes(item.vector, 2);
    PutDataRecord(&record, item.id, item.list, payload, item.metadata);
    EXPECT_EQ(record, item.record) << item.id;
    EXPECT_EQ(record.size(), DataRecordSize(item.id.size(), payload.size(), item.metadata.size()));

    DataRecordView view;
    // The payload size is supplied by the caller, not read from the record; the reader needs it to
    // find where the payload ends and the metadata begins.
    ASSERT_TRUE(GetDataRecord(record, payload.size(), &view));
    EXPECT_EQ(view.id, item.id);
    EXPECT_EQ(view.list_id, item.list);
    EXPECT_EQ(Bytes(view.payload.data, view.payload.data + view.payload.size), payload);
    EXPECT_EQ(view.metadata, item.metadata);
  }
}

// The header holds the metadata length and then the id length, as 32-bit little-endian values:
// here 0 and 3. The record is 31 bytes: 12 fixed bytes + 3 id bytes + 16 payload bytes. Its cipher
// blob is 59 = 31 + 28 bytes of IV and tag.
TEST(CodecTest, RecordOfThreeByteIdAndFourFloats) {
  const float vector[4] = {1, 2, 3, 4};
  Bytes record;
  PutDataRecord(&record, "abc", 0, FloatBytes(vector, 4), "");
  ASSERT_EQ(record.size(), 31u);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{0, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(CipherBlobSize(record.size()), 59u);
}

// Each prefix shorter than the full record must fail and reset the view. The stale id is cleared
// and the payload pointer becomes null, so no half-parsed field survives.
TEST(CodecTest, EveryTruncatedRecordYieldsNothing) {
  const auto& item = testing::golden::kItems[0];
  for (size_t size = 0; size < item.record.size(); ++size) {
    DataRecordView view;
    view.id = "stale";
    EXPECT_FALSE(GetDataRecord(ByteView(item.record.data(), size), testing::golden::kPayloadSize, &view)) << size;
    EXPECT_TRUE(view.id.empty());
    EXPECT_EQ(view.payload.data, nullptr);
  }
  // Bytes after the metadata are ignored.
  Bytes longer = item.record;
  longer.push_back(0xAB);
  DataRecordView view;
  ASSERT_TRUE(GetDataRecord(longer, testing::golden::kPayloadSize, &view));
  EXPECT_EQ(view.metadata, item.metadata);
}

// Each case writes only the two 32-bit length fields, metadata then id, and pads the record to 64
// bytes. The declared lengths plus the payload size either exceed 64 bytes or sum past the integer
// range, so the reader must refuse them. It must not let a wrapped total pass the bounds check.
TEST(CodecTest, DeclaredLengthsThatWouldWrapAreRefused) {
  struct Case {
    uint32_t metadata;
    uint32_t id;
    uint64_t payload;
  };
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  // The fourth case has small lengths but a payload above kMaxCipherInput. The last case's payload
  // near the uint64 maximum wraps to a small total if summed unchecked.
  for (const Case& c : {Case{max, max, 8}, Case{0, max, 8}, Case{max, 0, 8}, Case{4, 4, kMaxCipherInput + 1},
                        Case{0, 0, std::numeric_limits<uint64_t>::max() - 4}}) {
    Bytes record;
    PutFixed32(&record, c.metadata);
    PutFixed32(&record, c.id);
    record.resize(64, 0x41);
    DataRecordView view;
    EXPECT_FALSE(GetDataRecord(record, c.payload, &view)) << c.metadata << " " << c.id << " " << c.payload;
  }
}

// A record may be at most kMaxCipherInput bytes, counting 12 fixed bytes. An id of kMaxCipherInput
// - 12 bytes therefore just fits, and one byte more does not. Any length above the uint32 range
// fails on its own.
TEST(CodecTest, RecordLimits) {
  struct Case {
    uint64_t id, payload, metadata;
    bool fits;
  };
  const uint64_t u32 = std::numeric_limits<uint32_t>::max();
  for (const Case& c : {Case{0, 0, 0, true}, Case{10, 512, 100, true}, Case{u32 + 1, 0, 0, false},
                        Case{0, 0, u32 + 1, false}, Case{kMaxCipherInput - 12, 0, 0, true},
                        Case{kMaxCipherInput - 11, 0, 0, false}, Case{0, kMaxCipherInput, 0, false}}) {
    EXPECT_EQ(DataRecordFits(c.id, c.payload, c.metadata), c.fits) << c.id << " " << c.payload << " " << c.metadata;
  }
}

// Each counter takes exactly 4 little-endian bytes with no length prefix, as the single 0xFFFFFFFF
// encoding shows. A byte count that is not a multiple of 4 is refused and leaves the output vector
// untouched.
TEST(CodecTest, CounterMapMatchesTheIndependentLayout) {
  EXPECT_EQ(EncodeCounterMap({1, 0, 2}), testing::golden::kCounterMap);
  std::vector<uint32_t> counters;
  ASSERT_TRUE(DecodeCounterMap(testing::golden::kCounterMap, &counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(EncodeCounterMap({0xFFFFFFFFu}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  for (size_t size : {1, 2, 3, 5, 11}) {
    std::vector<uint32_t> kept = {7};
    Bytes bytes(size, 1);
    EXPECT_FALSE(DecodeCounterMap(bytes, &kept)) << size;
    EXPECT_EQ(kept, std::vector<uint32_t>{7});
  }
}

// A blob is IV, ciphertext and tag in that order, and the split returns views into the blob itself
// (the pointers are equal). Exactly kBlobOverhead bytes give an empty ciphertext, and one byte
// fewer is refused.
TEST(CodecTest, CipherBlobFraming) {
  Bytes blob(kBlobOverhead + 3);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  CipherBlobParts parts;
  ASSERT_TRUE(SplitCipherBlob(blob, &parts));
  EXPECT_EQ(parts.iv.data, blob.data());
  EXPECT_EQ(parts.iv.size, kIvSize);
  EXPECT_EQ(parts.ciphertext.data, blob.data() + kIvSize);
  EXPECT_EQ(parts.ciphertext.size, 3u);
  EXPECT_EQ(parts.tag.data, blob.data() + kIvSize + 3);
  EXPECT_EQ(parts.tag.size, kTagSize);
  EXPECT_TRUE(SplitCipherBlob(ByteView(blob.data(), kBlobOverhead), &parts));
  EXPECT_EQ(parts.ciphertext.size, 0u);
  EXPECT_FALSE(SplitCipherBlob(ByteView(blob.data(), kBlobOverhead - 1), &parts));
}

// ---------------------------------------------------------------------------

TEST(EngineConfigTest, SerializesToTheIndependentLayout) {
  // The three cases cover parameters with lists, with no lists, and with extra text. Each case is
  // paired with its golden buffer.
  struct Case {
    EngineParams params;
    const Bytes* golden;
  };
  const std::vector<Case> cases = {
      {{32, testing::golden::kLists, testing::golden::kPayloadSize, 8, ""}, &testing::golden::kEngineConfig},
      {{32, 0, testing::golden::kPayloadSize, 8, ""}, &testing::golden::kEngineConfigNoLists},
      {{32, testing::golden::kLists, testing::golden::kPayloadSize, 8, "x=1"}, &testing::golden::kEngineConfigExtra},
  };
  for (const Case& c : cases) {
    const Bytes bytes = SerializeEngineParams(c.params);
    EXPECT_EQ(bytes, *c.golden) << c.params.vocab_size << c.params.extra_params;
    // Pre-filled with 1s and "stale", so a field the parser fails to set shows up as a mismatch.
    EngineParams back{1, 1, 1, 1, "stale"};
    ASSERT_TRUE(ParseEngineParams(bytes, &back));
    EXPECT_EQ(back.tree_depth, c.params.tree_depth);
    EXPECT_EQ(back.vocab_size, c.params.vocab_size);
    EXPECT_EQ(back.payload_size, c.params.payload_size);
    EXPECT_EQ(back.item_id_size, c.params.item_id_size);
    EXPECT_EQ(back.extra_params, c.params.extra_params);
  }
}

TEST(EngineConfigTest, TruncatedBuffersFailVerification) {
  // The last 3 bytes are alignment padding after the text's terminating zero.
  const size_t data_end = testing::golden::kEngineConfig.size() - 3;
  // Every prefix that ends before the data's last byte must fail. Prefixes that end inside the
  // trailing padding are not checked.
  for (size_t size = 0; size < data_end; ++size) {
    Bytes cut(testing::golden::kEngineConfig.begin(), testing::golden::kEngineConfig.begin() + size);
    EngineParams params;
    EXPECT_FALSE(ParseEngineParams(cut, &params)) << size;
  }
  EngineParams params;
  // An empty view fails as well.
  EXPECT_FALSE(ParseEngineParams(ByteView(), &params));
}

TEST(EngineConfigTest, TextIsReadUpToItsFirstZeroByte) {
  // The extra text has a zero byte inside it, so only "ab" comes back, whatever the serializer
  // wrote after it.
  EngineParams params{32, 2, 8, 8, std::string("ab\0cd", 5)};
  EngineParams back;
  ASSERT_TRUE(ParseEngineParams(SerializeEngineParams(params), &back));
  EXPECT_EQ(back.extra_params, "ab");
}

}  // namespace codec_test
}  // namespace tavrel
