// GcmOpener's kernels, each width this CPU runs, against the library at
// every plaintext size up to past three of the wide kernel's groups (so
// every way a blob splits into wide groups, narrow groups, single blocks and
// a partial last block): it opens what the library seals and refuses
// damage, and seals, under the same IV, key and plaintext, the library's
// blob byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/crypto/gcm_opener.h"
#include "testing/crypto_golden.h"

namespace tavrel {
namespace gcm_opener_test {

using Bytes = std::vector<uint8_t>;
using Width = GcmOpener::Width;

std::vector<Width> WidthsThisCpuRuns() {
  std::vector<Width> widths;
  if (!GcmOpenerSupported()) return widths;
  widths.push_back(Width::k16);
  if (GcmOpener::Widest() == Width::k64) widths.push_back(Width::k64);
  return widths;
}

// One byte flipped in each part of a blob of `size` bytes (text_size of
// them plaintext).
struct Flip {
  const char* part;
  size_t (*offset)(size_t blob_size, size_t text_size);
  bool in_data;  // absent from a blob of an empty plaintext
};

const Flip kFlips[] = {
    {"IV", [](size_t, size_t) { return size_t{3}; }, false},
    {"middle data byte", [](size_t, size_t text) { return kIvSize + text / 2; }, true},
    {"last data byte", [](size_t size, size_t) { return size - kTagSize - 1; }, true},
    {"last tag byte", [](size_t size, size_t) { return size - 1; }, false},
};

TEST(GcmOpenerTest, OpensWhatTheLibrarySealsAndRefusesDamage) {
  const std::vector<Width> widths = WidthsThisCpuRuns();
  if (widths.empty()) GTEST_SKIP() << "this CPU lacks AES-NI or PCLMULQDQ; the library opens every blob";
  const uint8_t* key = testing::crypto_golden::kCipherKey.data();
  constexpr size_t kLargest = 3 * GcmOpener::kHashPowers * 16 + 40;
  GcmContext sealer(key, kLargest + 1, GcmCalls::kDirectLibrary);
  for (Width width : widths) {
    const GcmOpener opener(key, width);
    const GcmOpener other_key(testing::crypto_golden::kOtherKey.data(), width);
    for (size_t size = 0; size <= kLargest; ++size) {
      SCOPED_TRACE(std::to_string(size) + " bytes, width " + (width == Width::k16 ? "16" : "64"));
      const std::string text = testing::crypto_golden::Message(size);
      const Bytes message(text.begin(), text.end());
      Bytes blob(size + kBlobOverhead);
      ASSERT_EQ(sealer.Seal(message.data(), size, blob.data()), nullptr);
      Bytes plaintext(size + 1, 0xAA);  // one byte past the end must stay
      ASSERT_TRUE(opener.Open(blob.data(), size, plaintext.data()));
      ASSERT_EQ(Bytes(plaintext.begin(), plaintext.end() - 1), message);
      ASSERT_EQ(plaintext.back(), 0xAA);

      for (const Flip& flip : kFlips) {
        if (size == 0 && flip.in_data) continue;
        SCOPED_TRACE(flip.part);
        Bytes bad = blob;
        bad[flip.offset(bad.size(), size)] ^= 0x01;
        Bytes wiped(size, 0xAA);
        ASSERT_FALSE(opener.Open(bad.data(), size, wiped.data()));
        ASSERT_EQ(wiped, Bytes(size, 0));
      }
      Bytes wiped(size, 0xAA);
      ASSERT_FALSE(other_key.Open(blob.data(), size, wiped.data()));
      ASSERT_EQ(wiped, Bytes(size, 0));
    }
  }
}

const char* WidthName(Width width) { return width == Width::k16 ? "width 16" : "width 64"; }

Bytes Message(size_t n, int salt = 0) {
  const std::string m = testing::crypto_golden::Message(n, salt);
  return Bytes(m.begin(), m.end());
}

// The blob the library's generic interface seals under this IV.
Bytes LibrarySeal(const uint8_t* key, const uint8_t* iv, const Bytes& plaintext) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                             &EVP_CIPHER_CTX_free);
  Bytes blob(plaintext.size() + kBlobOverhead);
  std::copy(iv, iv + kIvSize, blob.begin());
  int written = 0;
  int last = 0;
  const bool ok =
      ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), blob.data() + kIvSize, &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kIvSize + written, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kIvSize + plaintext.size()) == 1;
  EXPECT_TRUE(ok);
  EXPECT_EQ(static_cast<size_t>(written + last), plaintext.size());
  return blob;
}

// Fills a key or IV from a seed; seeds 0 and 0xFF give all-zero and all-one
// bytes.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes bytes(n, seed);
  if (seed != 0 && seed != 0xFF) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * (i + 1) + 0x5B);
  }
  return bytes;
}

TEST(GcmSealingTest, SealsWhatTheLibrarySealsAtEverySize) {
  const std::vector<Width> widths = WidthsThisCpuRuns();
  if (widths.empty()) GTEST_SKIP() << "this CPU lacks AES-NI or PCLMULQDQ; the library seals every blob";
  const uint8_t* key = testing::crypto_golden::kCipherKey.data();
  constexpr size_t kLargest = 3 * GcmOpener::kHashPowers * 16 + 40;
  GcmContext library(key, 0, GcmCalls::kDirectLibrary);
  for (Width width : widths) {
    const GcmOpener ours(key, width);
    for (size_t size = 0; size <= kLargest; ++size) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + WidthName(width));
      const Bytes message = Message(size);
      const Bytes iv = Filled(kIvSize, static_cast<uint8_t>(size % 251 + 1));
      const Bytes expected = LibrarySeal(key, iv.data(), message);
      Bytes blob(size + kBlobOverhead + 1, 0xAA);  // one byte past the end must stay
      ours.Seal(iv.data(), message.data(), size, blob.data());
      ASSERT_EQ(blob.back(), 0xAA);
      blob.pop_back();
      ASSERT_EQ(blob, expected);

      Bytes opened(size, 0xAA);
      ASSERT_EQ(library.Open(blob.data(), blob.size(), opened.data()), nullptr);
      ASSERT_EQ(opened, message);
      std::fill(opened.begin(), opened.end(), 0xAA);
      ASSERT_TRUE(ours.Open(blob.data(), size, opened.data()));
      ASSERT_EQ(opened, message);
    }
  }
}

// Keys, IVs and plaintexts with all-zero and all-one bytes among them, at
// sizes around the block, the narrow and the wide groups and a record's.
struct FixedCase {
  uint8_t key_seed;
  uint8_t iv_seed;
  int salt;
  size_t size;
};

constexpr FixedCase kFixedCases[] = {
    {0x00, 0x00, 0, 0},     {0x00, 0x00, 0, 16},    {0xFF, 0xFF, 1, 1},     {0xFF, 0xFF, 2, 15},
    {0x11, 0x22, 3, 17},    {0x33, 0x00, 4, 127},   {0x00, 0x44, 5, 128},   {0x55, 0xFF, 6, 129},
    {0x66, 0x77, 7, 170},   {0x88, 0x99, 8, 255},   {0xAA, 0xBB, 9, 256},   {0xCC, 0xDD, 10, 257},
    {0xEE, 0x12, 11, 540},  {0x34, 0x56, 12, 511},  {0x78, 0x9A, 13, 808},  {0xFF, 0x00, 14, 4099},
};

TEST(GcmSealingTest, FixedVectorsMatchTheLibrary) {
  const std::vector<Width> widths = WidthsThisCpuRuns();
  if (widths.empty()) GTEST_SKIP() << "this CPU lacks AES-NI or PCLMULQDQ; the library seals every blob";
  for (const FixedCase& c : kFixedCases) {
    const Bytes key = Filled(kKeySize, c.key_seed);
    const Bytes iv = Filled(kIvSize, c.iv_seed);
    Bytes message = Message(c.size, c.salt);
    if (c.salt == 0) std::fill(message.begin(), message.end(), 0);
    const Bytes expected = LibrarySeal(key.data(), iv.data(), message);
    for (Width width : widths) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, salt " + std::to_string(c.salt) + ", " + WidthName(width));
      const GcmOpener ours(key.data(), width);
      Bytes blob(c.size + kBlobOverhead);
      ours.Seal(iv.data(), message.data(), c.size, blob.data());
      EXPECT_EQ(blob, expected);
    }
  }
}

TEST(GcmSealingTest, GoldenBlobsSealedAgainUnderTheirIvs) {
  const std::vector<Width> widths = WidthsThisCpuRuns();
  if (widths.empty()) GTEST_SKIP() << "this CPU lacks AES-NI or PCLMULQDQ; the library seals every blob";
  for (Width width : widths) {
    const GcmOpener ours(testing::crypto_golden::kCipherKey.data(), width);
    for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, " + WidthName(width));
      const Bytes message = Message(c.size);
      Bytes blob(c.size + kBlobOverhead);
      ours.Seal(c.blob.data(), message.data(), c.size, blob.data());
      EXPECT_EQ(blob, c.blob);
    }
  }
}

TEST(GcmSealingTest, ContextSealsFreshIvsThatTheLibraryOpens) {
  // The sealing route draws a new IV per blob, as the library's route does.
  const uint8_t* key = testing::crypto_golden::kCipherKey.data();
  GcmContext sealer(key, 3, GcmCalls::kDirect);
  GcmContext library(key, 0, GcmCalls::kDirectLibrary);
  const Bytes message = Message(170);
  std::vector<Bytes> blobs;
  for (int i = 0; i < 3; ++i) {
    Bytes blob(message.size() + kBlobOverhead);
    ASSERT_EQ(sealer.Seal(message.data(), message.size(), blob.data()), nullptr);
    Bytes opened(message.size());
    ASSERT_EQ(library.Open(blob.data(), blob.size(), opened.data()), nullptr);
    EXPECT_EQ(opened, message);
    for (const Bytes& earlier : blobs) EXPECT_NE(Bytes(blob.begin(), blob.begin() + kIvSize),
                                                 Bytes(earlier.begin(), earlier.begin() + kIvSize));
    blobs.push_back(blob);
  }
  EXPECT_EQ(blobs.size(), 3u);
}

}  // namespace gcm_opener_test
}  // namespace tavrel
