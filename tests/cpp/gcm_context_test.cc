// GcmContext through each of its call routes (sealing and opening through
// GcmOpener, the implementation's own entry points, the library's generic
// interface): known blobs open, blobs of every size round-trip between the
// routes, and each kind of damage is refused with the plaintext wiped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "testing/crypto_golden.h"

namespace tavrel {
namespace gcm_context_test {

using Bytes = std::vector<uint8_t>;

Bytes Message(size_t n) {
  const std::string m = testing::crypto_golden::Message(n);
  return Bytes(m.begin(), m.end());
}

constexpr GcmCalls kRoutes[] = {GcmCalls::kDirect, GcmCalls::kDirectLibrary, GcmCalls::kGeneric};

const char* RouteName(GcmCalls calls) {
  switch (calls) {
    case GcmCalls::kDirect:
      return "direct";
    case GcmCalls::kDirectLibrary:
      return "direct_library";
    case GcmCalls::kGeneric:
      return "generic";
  }
  return "unknown";
}

class GcmRouteTest : public ::testing::TestWithParam<GcmCalls> {};

TEST_P(GcmRouteTest, TakesTheRouteAskedFor) {
  // The library this project builds against offers the entry points, so the
  // fast route must not fall back unnoticed.
  const bool direct = GetParam() != GcmCalls::kGeneric;
  const bool own_opening = GetParam() == GcmCalls::kDirect && GcmOpenerSupported();
  const GcmContext sealer(testing::crypto_golden::kCipherKey.data(), 1, GetParam());
  ASSERT_TRUE(sealer.HasContext());
  EXPECT_EQ(sealer.Direct(), direct && !own_opening);
  EXPECT_EQ(sealer.OwnOpening(), own_opening);
  // A context made to open only leaves the library alone while GcmOpener
  // serves, and still seals (through the route asked for) when told to.
  GcmContext opener(testing::crypto_golden::kCipherKey.data(), 0, GetParam());
  ASSERT_TRUE(opener.HasContext());
  EXPECT_EQ(opener.OwnOpening(), own_opening);
  EXPECT_EQ(opener.Direct(), direct && !own_opening);
  for (size_t size : {size_t{0}, size_t{540}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const Bytes message = Message(size);
    Bytes blob(size + kBlobOverhead);
    ASSERT_EQ(opener.Seal(message.data(), size, blob.data()), nullptr);
    EXPECT_EQ(opener.Direct(), direct && !own_opening);
    Bytes plaintext(size);
    ASSERT_EQ(opener.Open(blob.data(), blob.size(), plaintext.data()), nullptr);
    EXPECT_EQ(plaintext, message);
  }
}

TEST_P(GcmRouteTest, OpensKnownBlobs) {
  GcmContext gcm(testing::crypto_golden::kCipherKey.data(), 0, GetParam());
  for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    Bytes plaintext(c.size + 1, 0xAA);  // one byte past the end must stay
    ASSERT_EQ(gcm.Open(c.blob.data(), c.blob.size(), plaintext.data()), nullptr);
    EXPECT_EQ(Bytes(plaintext.begin(), plaintext.end() - 1), Message(c.size));
    EXPECT_EQ(plaintext.back(), 0xAA);
  }
}

// Sizes around the cipher's 16-byte block, around GcmOpener's groups of 8
// and 16 blocks (hashed per reduction, and ciphered at once; the lengths
// block ends the hash's last group; gcm_opener_test.cc takes every size), a
// record's usual size, and one long enough for the bulk code paths.
constexpr size_t kSizes[] = {0, 1, 15, 16, 17, 111, 112, 113, 127, 128, 129, 255, 256, 540, (size_t{1} << 20) + 3};

TEST_P(GcmRouteTest, SealsWhatEveryRouteOpens) {
  GcmContext sealer(testing::crypto_golden::kCipherKey.data(), std::size(kSizes), GetParam());
  std::vector<std::unique_ptr<GcmContext>> openers;
  for (GcmCalls route : kRoutes) {
    openers.push_back(std::make_unique<GcmContext>(testing::crypto_golden::kCipherKey.data(), 0, route));
  }
  for (size_t size : kSizes) {
    const Bytes message = Message(size);
    Bytes blob(size + kBlobOverhead);
    ASSERT_EQ(sealer.Seal(message.data(), size, blob.data()), nullptr);
    for (size_t r = 0; r < openers.size(); ++r) {
      SCOPED_TRACE(std::to_string(size) + " bytes sealed " + RouteName(GetParam()) + ", opened " +
                   RouteName(kRoutes[r]));
      Bytes plaintext(size + 1, 0xAA);  // one byte past the end must stay
      ASSERT_EQ(openers[r]->Open(blob.data(), blob.size(), plaintext.data()), nullptr);
      EXPECT_EQ(Bytes(plaintext.begin(), plaintext.end() - 1), message);
      EXPECT_EQ(plaintext.back(), 0xAA);
    }
  }
}

// One byte flipped in each part of a blob.
struct Flip {
  const char* part;
  size_t (*offset)(size_t blob_size);
  bool in_data;  // absent from a blob of an empty plaintext
};

const Flip kFlips[] = {
    {"IV", [](size_t) { return size_t{5}; }, false},
    {"first data byte", [](size_t) { return kIvSize; }, true},
    {"last data byte", [](size_t size) { return size - kTagSize - 1; }, true},
    {"first tag byte", [](size_t size) { return size - kTagSize; }, false},
    {"last tag byte", [](size_t size) { return size - 1; }, false},
};

TEST_P(GcmRouteTest, RefusesEveryFlippedByteAndWipesThePlaintext) {
  GcmContext sealer(testing::crypto_golden::kCipherKey.data(), std::size(kSizes), GetParam());
  GcmContext opener(testing::crypto_golden::kCipherKey.data(), 0, GetParam());
  for (size_t size : kSizes) {
    const Bytes message = Message(size);
    Bytes blob(size + kBlobOverhead);
    ASSERT_EQ(sealer.Seal(message.data(), size, blob.data()), nullptr);
    for (const Flip& flip : kFlips) {
      if (size == 0 && flip.in_data) continue;
      SCOPED_TRACE(std::string(flip.part) + " flipped, " + std::to_string(size) + " bytes");
      Bytes bad = blob;
      bad[flip.offset(bad.size())] ^= 0x10;
      Bytes plaintext(size, 0xAA);
      EXPECT_STREQ(opener.Open(bad.data(), bad.size(), plaintext.data()), "Decryption final step failed");
      EXPECT_EQ(plaintext, Bytes(size, 0));
      // The context recovers for the intact blob.
      ASSERT_EQ(opener.Open(blob.data(), blob.size(), plaintext.data()), nullptr);
      EXPECT_EQ(plaintext, message);
    }
  }
}

TEST_P(GcmRouteTest, RefusesAnotherKeysBlob) {
  GcmContext opener(testing::crypto_golden::kOtherKey.data(), 0, GetParam());
  const testing::crypto_golden::BlobCase& c = testing::crypto_golden::kBlobCases.back();
  Bytes plaintext(c.size, 0xAA);
  EXPECT_STREQ(opener.Open(c.blob.data(), c.blob.size(), plaintext.data()), "Decryption final step failed");
  EXPECT_EQ(plaintext, Bytes(c.size, 0));
}

INSTANTIATE_TEST_SUITE_P(Routes, GcmRouteTest, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<GcmCalls>& info) {
                           return std::string(RouteName(info.param));
                         });

}  // namespace gcm_context_test
}  // namespace tavrel
