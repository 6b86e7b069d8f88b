// GcmOpener's kernels, each width this CPU runs, against the library's
// sealing at every plaintext size up to past three of the wide kernel's
// groups (so every way a blob splits into wide groups, narrow groups, single
// blocks and a partial last block), and the damage each must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crypto.h"
#include "engine/gcm.h"
#include "engine/gcm_opener.h"
#include "testing/crypto_golden.h"

namespace tavrel {
namespace {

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
  const uint8_t* key = testing::golden::kCipherKey.data();
  constexpr size_t kLargest = 3 * GcmOpener::kHashPowers * 16 + 40;
  GcmContext sealer(key, kLargest + 1, GcmCalls::kDirectLibrary);
  for (Width width : widths) {
    const GcmOpener opener(key, width);
    const GcmOpener other_key(testing::golden::kOtherKey.data(), width);
    for (size_t size = 0; size <= kLargest; ++size) {
      SCOPED_TRACE(std::to_string(size) + " bytes, width " + (width == Width::k16 ? "16" : "64"));
      const std::string text = testing::golden::Message(size);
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

}  // namespace
}  // namespace tavrel
