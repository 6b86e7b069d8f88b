// SHA3-256, HMAC, item keys and the AES-256-GCM ciphers against known answers
// computed by Python (testing/crypto_golden.py), plus the failure paths.
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the one way to make the generator fail
#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sleeping_team.h"
#include "core/logger.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/crypto/keccak.h"
#include "testing/crypto_golden.h"
#include "testing/team_size.h"

namespace tavrel {
namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// Copies the string's characters as bytes, so results compare directly with byte vectors.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The n-byte test message from the golden module, the same input the reference answers were
// computed from.
Bytes Message(size_t n) { return ToBytes(testing::crypto_golden::Message(n)); }

// Converts a digest to a vector so gtest can compare it with the golden byte vectors.
Bytes ToBytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

// Runs fn and returns everything it wrote to standard error (log lines
// included); an exception from fn passes on after the capture has ended.
template <typename Fn>
std::string StderrOf(Fn fn) {
  ::testing::internal::CaptureStderr();
  // The capture is ended on the throwing path too before rethrowing, so stderr does not stay
  // redirected into later tests.
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

// Configures the logger at ERROR level before each test, so the "[ERROR]" lines that the failure
// tests search for are written to standard error.
class ConsoleLogger : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Instance().Configure(LogLevel::ERROR, false, ""); }
};

// ---- SHA3-256 ----

TEST(Sha3Test, MatchesReferenceAcrossBlockBoundaries) {
  // Each case hashes a message of its own size. The 64-bit prefix must agree whether it comes from
  // the byte-hashing call or is taken from the stored reference digest.
  for (const testing::crypto_golden::Sha3Case& c : testing::crypto_golden::kSha3Cases) {
    const Bytes m = Message(c.size);
    EXPECT_EQ(ToBytes(Sha3_256(m.data(), m.size())), c.digest) << c.size << " bytes";
    EXPECT_EQ(Sha3_256BytesToU64(m.data(), m.size()), c.prefix) << c.size << " bytes";
    EXPECT_EQ(DigestPrefixU64(c.digest.data()), c.prefix);
  }
  // A null pointer with zero length must give the digest of the first reference case.
  EXPECT_EQ(ToBytes(Sha3_256(nullptr, 0)), testing::crypto_golden::kSha3Cases.front().digest);
}

// Digest-sized inputs go through the fixed-size overloads, one salted message per case. These must
// agree with the reference digests that the general path also reaches.
TEST(Sha3Test, FixedSizePathMatchesReference) {
  for (const testing::crypto_golden::Sha3FixedCase& c : testing::crypto_golden::kSha3FixedCases) {
    const std::string m = testing::crypto_golden::Message(kDigestSize, c.salt);
    Digest input;
    std::copy(m.begin(), m.end(), input.begin());
    EXPECT_EQ(ToBytes(Sha3_256(input)), c.digest) << "salt " << c.salt;
    EXPECT_EQ(Sha3_256ToU64(input), c.prefix) << "salt " << c.salt;
  }
}

// A batch is hashed in place: each entry's four lanes go in as the message and come out as the
// digest. Counts from 0 to 19 cover an empty batch, partial groups of eight and more than two full
// groups. i % 3 cycles through three reference cases.
TEST(Sha3Test, BatchOfFixedInputsMatchesReference) {
  // Batches of every length around the 8-wide step, in place.
  for (size_t count = 0; count <= 19; ++count) {
    std::vector<Lanes> values(count);
    for (size_t i = 0; i < count; ++i) {
      const Bytes m = ToBytes(testing::crypto_golden::Message(kDigestSize, testing::crypto_golden::kSha3FixedCases[i % 3].salt));
      // Four little-endian 64-bit lanes cover the 32-byte message.
      for (size_t lane = 0; lane < 4; ++lane) values[i][lane] = LoadLe64(m.data() + 8 * lane);
    }
    Sha3_256LanesBatch(values.data(), count);
    for (size_t i = 0; i < count; ++i) {
      Bytes digest(kDigestSize);
      // Storing the lanes back in little-endian order rebuilds the digest bytes for comparison.
      for (size_t lane = 0; lane < 4; ++lane) StoreLe64(digest.data() + 8 * lane, values[i][lane]);
      EXPECT_EQ(digest, testing::crypto_golden::kSha3FixedCases[i % 3].digest) << "value " << i << " of " << count;
    }
  }
}

// ---- HMAC and keys ----

TEST(HmacTest, MatchesReference) {
  for (const testing::crypto_golden::HmacCase& c : testing::crypto_golden::kHmacCases) {
    const Bytes m = Message(c.size);
    uint8_t out[kDigestSize];
    // ComputeHmac returns its output pointer, so the call can be used as an expression.
    EXPECT_EQ(ComputeHmac(out, testing::crypto_golden::kIndexKey.data(), m.data(), m.data() + m.size()), out);
    EXPECT_EQ(Bytes(out, out + kDigestSize), c.mac) << c.size << " bytes";
    EXPECT_EQ(DigestPrefixU64(out), c.prefix);
  }
  uint8_t out[kDigestSize];
  // An empty range given as two null pointers must give the MAC of the first reference case.
  ComputeHmac(out, testing::crypto_golden::kIndexKey.data(), nullptr, nullptr);
  EXPECT_EQ(Bytes(out, out + kDigestSize), testing::crypto_golden::kHmacCases.front().mac);
}

// All keys here are HMACs under the index key. The name key is the HMAC of the bare name, the
// index hash is that key's 64-bit prefix, and the subkeys are HMACs of the name with ".data" or
// ".content" appended.
TEST(HmacTest, DerivesNameKeyIndexHashAndSubkeys) {
  const std::string& name = testing::crypto_golden::kIndexName;
  auto hmac_of = [](const std::string& text) {
    uint8_t out[kDigestSize];
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    ComputeHmac(out, testing::crypto_golden::kIndexKey.data(), p, p + text.size());
    return Bytes(out, out + kDigestSize);
  };
  const Bytes name_key = hmac_of(name);
  EXPECT_EQ(name_key, testing::crypto_golden::kNameKey);
  EXPECT_EQ(DigestPrefixU64(name_key.data()), testing::crypto_golden::kIndexHash);
  EXPECT_EQ(hmac_of(name + ".data"), testing::crypto_golden::kDataSubkey);
  EXPECT_EQ(hmac_of(name + ".content"), testing::crypto_golden::kContentSubkey);
}

// The output follows the order of the input ids. Reversing the ids reverses the keys, which shows
// that each key depends only on its own id. An empty list gives no keys.
TEST(DeriveItemKeysTest, MatchesReferenceInOrder) {
  std::vector<std::string> ids;
  std::vector<uint64_t> data_keys, content_keys;
  for (const testing::crypto_golden::ItemKeyCase& c : testing::crypto_golden::kItemKeyCases) {
    ids.push_back(c.id);
    data_keys.push_back(c.data_key);
    content_keys.push_back(c.content_key);
  }
  // Empty id, prefix-sharing ids ("item-1", "item-10", "item-100"), UTF-8 and long ids.
  EXPECT_EQ(DeriveItemKeys(ids, testing::crypto_golden::kDataSubkey.data()), data_keys);
  EXPECT_EQ(DeriveItemKeys(ids, testing::crypto_golden::kContentSubkey.data()), content_keys);
  std::reverse(ids.begin(), ids.end());
  std::reverse(data_keys.begin(), data_keys.end());
  EXPECT_EQ(DeriveItemKeys(ids, testing::crypto_golden::kDataSubkey.data()), data_keys);
  EXPECT_TRUE(DeriveItemKeys({}, testing::crypto_golden::kDataSubkey.data()).empty());
}

// One id's key the plain way: SHA3-256 of key || id, hashed alone.
uint64_t ItemKeyAlone(const std::string& id, const uint8_t* key) {
  // The message is the kKeySize key bytes followed directly by the id bytes, with no separator or
  // length.
  Bytes message(key, key + kKeySize);
  message.insert(message.end(), id.begin(), id.end());
  return Sha3_256BytesToU64(message.data(), message.size());
}

// Ids that differ by position and salt, so same-length ids in a batch differ. For example, IdOf(3,
// 0) holds the bytes 1, 32 and 63. Some positions come out as zero bytes.
std::string IdOf(size_t length, size_t salt) {
  std::string id(length, '\0');
  for (size_t i = 0; i < length; ++i) id[i] = static_cast<char>((31 * i + 7 * salt + 1) & 0xFF);
  return id;
}

// Batches hash eight ids side by side, grouped by how many rate blocks key ||
// id takes: every length from empty across the block boundaries (103/104
// bytes for one block), batch sizes around the group of eight.
TEST(DeriveItemKeysTest, BatchesEqualIdsHashedAlone) {
  const uint8_t* key = testing::crypto_golden::kDataSubkey.data();
  // Batch sizes just below, at, and just above groups of eight, plus one spanning two full groups.
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}}) {
    for (size_t length = 0; length <= 200; ++length) {
      std::vector<std::string> ids;
      std::vector<uint64_t> alone;
      for (size_t i = 0; i < n; ++i) {
        ids.push_back(IdOf(length, i));
        alone.push_back(ItemKeyAlone(ids.back(), key));
      }
      // ASSERT stops at the first wrong batch instead of reporting the whole length sweep.
      ASSERT_EQ(DeriveItemKeys(ids, key), alone) << n << " ids of " << length << " bytes";
    }
  }
}

// Lengths mixed in one batch (groups filling in turn, ids longer than any
// group hashed alone), on any team size.
TEST(DeriveItemKeysTest, MixedLengthsOnAnyTeamSize) {
  testing::TeamSizeGuard guard;
  const uint8_t* key = testing::crypto_golden::kContentSubkey.data();
  std::vector<std::string> ids;
  std::vector<uint64_t> alone;
  for (size_t i = 0; i < 5000; ++i) {
    // Lengths i * 7919 % 700 jump around the range 0 to 699. For example, i = 1 gives 219 and i =
    // 2 gives 438, so neighbouring ids fall into different groups.
    ids.push_back(IdOf(i * 7919 % 700, i));
    alone.push_back(ItemKeyAlone(ids.back(), key));
  }
  // The same ids must give the same keys on teams of 1, 3 and 8 threads.
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    const std::vector<uint64_t> keys = DeriveItemKeys(ids, key);
    ASSERT_EQ(keys.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(keys[i], alone[i]) << "id " << i << " of " << ids[i].size() << " bytes, " << threads << " threads";
    }
  }
}

// ---- Item ciphers ----

std::vector<Bytes> KnownPlaintexts() {
  // The plaintexts come in reference-case order, so index i pairs with KnownBlobs()[i].
  std::vector<Bytes> plaintexts;
  for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) plaintexts.push_back(Message(c.size));
  return plaintexts;
}

std::vector<Bytes> KnownBlobs() {
  std::vector<Bytes> blobs;
  for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) blobs.push_back(c.blob);
  return blobs;
}

class ItemCipherTest : public ConsoleLogger {};

TEST_F(ItemCipherTest, DecryptsReferenceBlobs) {
  EXPECT_EQ(BatchDecrypt(KnownBlobs(), testing::crypto_golden::kCipherKey.data()), KnownPlaintexts());
}

TEST_F(ItemCipherTest, RoundTripsWithFreshIvs) {
  const std::vector<Bytes> plaintexts = KnownPlaintexts();
  const std::vector<Bytes> first = BatchEncrypt(plaintexts, testing::crypto_golden::kCipherKey.data());
  const std::vector<Bytes> second = BatchEncrypt(plaintexts, testing::crypto_golden::kCipherKey.data());
  ASSERT_EQ(first.size(), plaintexts.size());
  for (size_t i = 0; i < plaintexts.size(); ++i) {
    // Each blob is its plaintext plus kBlobOverhead bytes. The first kIvSize bytes differ between
    // two encryptions of the same plaintext, because each call draws fresh IVs.
    EXPECT_EQ(first[i].size(), plaintexts[i].size() + kBlobOverhead);
    EXPECT_NE(Bytes(first[i].begin(), first[i].begin() + kIvSize),
              Bytes(second[i].begin(), second[i].begin() + kIvSize));
  }
  EXPECT_EQ(BatchDecrypt(first, testing::crypto_golden::kCipherKey.data()), plaintexts);
  EXPECT_EQ(BatchDecrypt(second, testing::crypto_golden::kCipherKey.data()), plaintexts);
}

// Plaintexts made by the encrypting workers come back as made, whatever
// their sizes; a maker that fails fails its item, reported as any other.
TEST_F(ItemCipherTest, PlaintextsMadeWhereTheyAreEncrypted) {
  const std::vector<Bytes> plaintexts = KnownPlaintexts();
  uint64_t bytes = 0;
  for (const Bytes& plaintext : plaintexts) bytes += plaintext.size();
  // The second argument is the total plaintext byte count. The maker fills each item's buffer on
  // the worker that encrypts it.
  const std::vector<Bytes> blobs =
      EncryptEach(plaintexts.size(), bytes, testing::crypto_golden::kCipherKey.data(), [&](uint64_t i, Bytes& plaintext) {
        // The buffer handed to the maker starts empty for every item.
        EXPECT_TRUE(plaintext.empty());
        plaintext.insert(plaintext.end(), plaintexts[i].begin(), plaintexts[i].end());
      });
  EXPECT_EQ(BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data()), plaintexts);
  // Zero items give no blobs.
  EXPECT_TRUE(EncryptEach(0, 0, testing::crypto_golden::kCipherKey.data(), [](uint64_t, Bytes&) {}).empty());

  // Sealed into blobs that held other items, longer and shorter, and fewer
  // or more of them: each comes out as its own plaintext alone.
  std::vector<Bytes> reversed(plaintexts.rbegin(), plaintexts.rend());
  // The reused vector holds one blob, or three more than the item count. In both cases the result
  // must hold exactly the new items' blobs.
  for (const size_t held : {size_t{1}, plaintexts.size() + 3}) {
    std::vector<Bytes> reused = blobs;
    // Extra slots hold 900-byte filler blobs that must not survive into the result.
    reused.resize(held, Bytes(900, 7));
    EncryptEachInto(reused, reversed.size(), bytes, testing::crypto_golden::kCipherKey.data(), [&](uint64_t i, Bytes& plaintext) {
      plaintext.insert(plaintext.end(), reversed[i].begin(), reversed[i].end());
    });
    EXPECT_EQ(BatchDecrypt(reused, testing::crypto_golden::kCipherKey.data()), reversed);
  }
  // An item that fails keeps no blob of the call before.
  std::vector<Bytes> reused = blobs;
  // A bad_alloc from the maker at item 1 comes out as std::runtime_error. The vector is trimmed to
  // 3 items, and item 1's slot is left empty instead of holding the old blob.
  StderrOf([&] {
    EXPECT_THROW(EncryptEachInto(reused, 3, 3, testing::crypto_golden::kCipherKey.data(),
                                 [](uint64_t i, Bytes& plaintext) {
                                   if (i == 1) throw std::bad_alloc();
                                   plaintext.push_back(7);
                                 }),
                 std::runtime_error);
  });
  ASSERT_EQ(reused.size(), 3u);
  EXPECT_TRUE(reused[1].empty());

  std::string what;
  // The summary goes into the exception, and each failed item is logged with its number. bad_alloc
  // is reported as "Out of memory", and item 0, which succeeded, is not mentioned.
  const std::string err = StderrOf([&] {
    try {
      EncryptEach(3, 3, testing::crypto_golden::kCipherKey.data(), [](uint64_t i, Bytes& plaintext) {
        if (i == 1) throw std::bad_alloc();
        plaintext.push_back(7);
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "Encryption failed for one or more items");
  EXPECT_NE(err.find("\nError for item 1: Out of memory\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Error for item 0"), std::string::npos) << err;
}

TEST_F(ItemCipherTest, EmptyInputsAndEmptyBlobs) {
  EXPECT_TRUE(BatchEncrypt({}, testing::crypto_golden::kCipherKey.data()).empty());
  EXPECT_TRUE(BatchDecrypt({}, testing::crypto_golden::kCipherKey.data()).empty());
  // Two empty blobs decrypt to two empty plaintexts and write nothing to stderr.
  const std::string err = StderrOf([] {
    const std::vector<Bytes> out = BatchDecrypt({Bytes{}, Bytes{}}, testing::crypto_golden::kCipherKey.data());
    EXPECT_EQ(out, std::vector<Bytes>(2));
  });
  EXPECT_EQ(err, "") << "an empty blob is no failure";
}

// A damaged blob fails loudly: its item is reported by number and reason,
// the call throws, and no plaintext comes back. A blob cut below IV and tag
// is refused as such; any other damage fails the tag.
struct Damage {
  // Used in the SCOPED_TRACE label.
  const char* name;
  // Takes the blob by value and returns the damaged copy.
  Bytes (*apply)(Bytes blob);
  // When set, the blob stays intact and is opened with kOtherKey instead.
  bool wrong_key;
};

// Flipping byte kIvSize hits the ciphertext, or the tag's first byte when the plaintext is empty.
// This is why the case name allows either.
const Damage kDamages[] = {
    {"last byte cut", [](Bytes b) { b.pop_back(); return b; }, false},
    {"tag cut", [](Bytes b) { b.resize(b.size() - kTagSize); return b; }, false},
    {"one byte", [](Bytes b) { b.resize(1); return b; }, false},
    {"IV bit flipped", [](Bytes b) { b[0] ^= 1; return b; }, false},
    {"first ciphertext or tag bit flipped", [](Bytes b) { b[kIvSize] ^= 0x80; return b; }, false},
    {"tag bit flipped", [](Bytes b) { b.back() ^= 4; return b; }, false},
    {"wrong key", [](Bytes b) { return b; }, true},
};

TEST_F(ItemCipherTest, EveryDamagedBlobFailsLoudly) {
  // A good blob sits at item 0 of each call, so the failure must be pinned to item 1 and item 0
  // must never be reported.
  const Bytes good = testing::crypto_golden::kBlobCases.back().blob;
  for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) {
    for (const Damage& damage : kDamages) {
      const Bytes bad = damage.apply(c.blob);
      // Damage that leaves fewer than kBlobOverhead bytes, such as "one byte", is refused for its
      // length. All other damage reaches the tag check and fails there.
      const char* reason = bad.size() < kBlobOverhead ? "Failed to decrypt" : "Decryption final step failed";
      if (bad.empty()) continue;  // an empty blob means an empty plaintext
      const uint8_t* key = damage.wrong_key ? testing::crypto_golden::kOtherKey.data() : testing::crypto_golden::kCipherKey.data();
      SCOPED_TRACE(std::string(damage.name) + ", " + std::to_string(c.size) + " bytes");
      std::string what;
      const std::string err = StderrOf([&] {
        try {
          // Under the wrong key the good blob would fail too, so item 0 becomes an empty blob,
          // which decrypts under any key.
          BatchDecrypt({damage.wrong_key ? Bytes{} : good, bad}, key);
        } catch (const std::runtime_error& e) {
          what = e.what();
        }
      });
      EXPECT_EQ(what, "Decryption failed for one or more items");
      const std::string report = std::string("Error for item 1: ") + reason;
      // The reason, the numbered item report and the summary are each logged as [ERROR] lines. The
      // item report also appears as a line of its own.
      EXPECT_NE(err.find("[ERROR] " + std::string(reason) + "\n"), std::string::npos) << err;
      EXPECT_NE(err.find("[ERROR] " + report + "\n"), std::string::npos) << err;
      EXPECT_NE(err.find("\n" + report + "\n"), std::string::npos) << err;
      EXPECT_NE(err.find("[ERROR] Decryption failed for one or more items\n"), std::string::npos);
      EXPECT_EQ(err.find("Error for item 0"), std::string::npos);
    }
  }
}

// Item 1 has a flipped tag bit, and item 4 is 5 bytes long, below IV plus tag. Both are reported
// with their own reasons, in item order.
TEST_F(ItemCipherTest, ReportsEveryFailedItemInOrder) {
  std::vector<Bytes> blobs = KnownBlobs();
  blobs[1].back() ^= 1;
  blobs[4] = Bytes(5, 0);
  std::string what;
  const std::string err = StderrOf([&] {
    try {
      BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "Decryption failed for one or more items");
  const size_t first = err.find("\nError for item 1: Decryption final step failed\n");
  const size_t second = err.find("\nError for item 4: Failed to decrypt\n");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
}

// Open returns null on success or a reason string. On a tag failure it zeroes the whole output
// buffer, which the 0xAA fill makes visible.
TEST_F(ItemCipherTest, FailedDecryptionWipesThePlaintextBuffer) {
  Bytes blob = testing::crypto_golden::kBlobCases.back().blob;
  blob[kIvSize + 3] ^= 1;
  Bytes plaintext(blob.size() - kBlobOverhead, 0xAA);
  GcmContext gcm(testing::crypto_golden::kCipherKey.data(), 0);
  EXPECT_STREQ(gcm.Open(blob.data(), blob.size(), plaintext.data()), "Decryption final step failed");
  EXPECT_EQ(plaintext, Bytes(plaintext.size(), 0));
  // The context recovers for the next blob.
  const Bytes& good = testing::crypto_golden::kBlobCases.back().blob;
  // The same context opens a good blob right after the failure.
  EXPECT_EQ(gcm.Open(good.data(), good.size(), plaintext.data()), nullptr);
  EXPECT_EQ(plaintext, Message(testing::crypto_golden::kBlobCases.back().size));
}

// Blobs made on one team size must decrypt on every other. Sizes i * 13 % 300 + 1 range from 1 to
// 300; for example, i = 23 gives 300.
TEST_F(ItemCipherTest, SameResultsOnAnyTeamSize) {
  testing::TeamSizeGuard guard;
  for (size_t count : {size_t{2}, size_t{5}, size_t{7}, size_t{100}}) {
    std::vector<Bytes> plaintexts;
    for (size_t i = 0; i < count; ++i) plaintexts.push_back(Message(i * 13 % 300 + 1));
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      SCOPED_TRACE(std::to_string(count) + " items, " + std::to_string(threads) + " threads");
      const std::vector<Bytes> blobs = BatchEncrypt(plaintexts, testing::crypto_golden::kCipherKey.data());
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(blobs[i].size(), plaintexts[i].size() + kBlobOverhead);
      for (int other : {1, 3, 8}) {
        omp_set_num_threads(other);
        EXPECT_EQ(BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data()), plaintexts);
      }
    }
  }
}

// Blobs seen where they lie (a store's views): each plaintext reaches `use`
// under its own number, empty views are skipped, a damaged blob fails as in
// BatchDecrypt, and a view without bytes is refused before any work.
TEST_F(ItemCipherTest, DecryptsBlobViewsInPlace) {
  // Views alternate between a real blob and an empty view. The callback numbers items by view
  // index, so plaintext i arrives at 2i.
  const std::vector<Bytes> blobs = KnownBlobs();
  std::vector<ByteView> views;
  for (const Bytes& blob : blobs) {
    views.push_back({blob.data(), blob.size()});
    views.push_back({});  // an absent value between every two
  }
  std::vector<Bytes> seen(views.size());
  DecryptEach(views, testing::crypto_golden::kCipherKey.data(),
              [&](uint64_t i, const uint8_t* plaintext, uint64_t size) { seen[i].assign(plaintext, plaintext + size); });
  for (size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(seen[2 * i], KnownPlaintexts()[i]) << i;
    EXPECT_TRUE(seen[2 * i + 1].empty()) << i;
  }

  Bytes damaged = blobs.back();
  damaged.back() ^= 1;
  // View 2 holds the second blob, and its failure is reported as item 2, its view index.
  views[2] = {damaged.data(), damaged.size()};
  std::string what;
  const std::string err = StderrOf([&] {
    try {
      DecryptEach(views, testing::crypto_golden::kCipherKey.data(), [](uint64_t, const uint8_t*, uint64_t) {});
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "Decryption failed for one or more items");
  EXPECT_NE(err.find("\nError for item 2: Decryption final step failed\n"), std::string::npos) << err;

  bool used = false;
  // A view with a size but no data makes the whole call throw std::invalid_argument before any
  // item is used, even though the other views are valid.
  views[3] = {nullptr, 5};
  EXPECT_THROW(DecryptEach(views, testing::crypto_golden::kCipherKey.data(), [&](uint64_t, const uint8_t*, uint64_t) { used = true; }),
               std::invalid_argument);
  EXPECT_FALSE(used);
}

// Runs check(sleeping) on OpenMP teams of 1 and 4 (sleeping null) and on a
// team of sleeping workers, each traced.
template <typename Check>
void OnEachTeam(const Check& check) {
  const testing::TeamSizeGuard restore;
  SleepingTeam sleeping_team(true);
  // A one-thread OpenMP team, a four-thread OpenMP team, and a four-thread team with the sleeping
  // workers.
  for (const auto& [threads, sleeping] : {std::pair<int, SleepingTeam*>{1, nullptr}, {4, nullptr}, {4, &sleeping_team}}) {
    SCOPED_TRACE(std::to_string(threads) + (sleeping != nullptr ? " sleeping" : ""));
    omp_set_num_threads(threads);
    check(sleeping);
  }
}

// Runs of plaintexts: over many runs (the last one short) and teams of
// one, four and sleeping workers, every plaintext (an empty one included)
// reaches the body under its own number, once, and views without a value
// reach it not at all; a damaged blob and the items of a run whose use
// throws fail under their numbers, and the other runs are still handed over.
TEST_F(ItemCipherTest, HandsPlaintextsOverInRuns) {
  const std::vector<Bytes> blobs = KnownBlobs();
  // Encrypting an empty plaintext still yields a kBlobOverhead-byte blob. It is therefore handed
  // over as an empty plaintext, unlike an absent view.
  const Bytes empty_plaintext = BatchEncrypt({Bytes{}}, testing::crypto_golden::kCipherKey.data()).front();
  std::vector<ByteView> views;
  std::vector<Bytes> expected;
  // Enough items for a team of several threads, the last run short.
  for (size_t i = 0; views.size() < 300 * kDecryptRunItems + 5; ++i) {
    // Every seventh item, at i % 7 == 3, is the empty-plaintext blob.
    const Bytes& blob = i % 7 == 3 ? empty_plaintext : blobs[i % blobs.size()];
    views.push_back({blob.data(), blob.size()});
    expected.push_back(i % 7 == 3 ? Bytes{} : KnownPlaintexts()[i % blobs.size()]);
    // After every fifth item an absent view is inserted, which must never reach the body.
    if (i % 5 == 0) {
      views.push_back({});
      expected.push_back({});
    }
  }
  OnEachTeam([&](SleepingTeam* sleeping) {
    std::vector<Bytes> seen(views.size());
    std::vector<int> calls(views.size(), 0);
    DecryptRuns(views, testing::crypto_golden::kCipherKey.data(),
                EachPlaintext([&](uint64_t i, const uint8_t* plaintext, uint64_t size) {
                  seen[i].assign(plaintext, plaintext + size);
                  ++calls[i];
                }),
                WorkPlan(RegionPlan::Alone(sleeping)));
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(seen[i], expected[i]) << i;
      // Exactly one call for each view with bytes, and none for absent views.
      EXPECT_EQ(calls[i], views[i].size != 0 ? 1 : 0) << i;
    }

    Bytes damaged = blobs.front();
    damaged.back() ^= 1;
    std::vector<ByteView> with_damage = views;
    with_damage[1] = {damaged.data(), damaged.size()};
    const uint64_t throwing_run = 2;  // items [128, 192)
    std::vector<uint8_t> handed(views.size(), 0);
    std::string what;
    const std::string err = StderrOf([&] {
      try {
        DecryptRuns(with_damage, testing::crypto_golden::kCipherKey.data(), [&](const PlaintextRun& run) {
          // A run lists data pointers for its slots; absent or failed items carry null.
          for (uint64_t r = 0; r < run.count; ++r) handed[run.first + r] = run.data[r] != nullptr;
          // Run 2 throws after its slots were marked. Each of its items with bytes is then logged
          // as "Out of memory".
          if (run.first == throwing_run * kDecryptRunItems) throw std::bad_alloc();
        }, WorkPlan(RegionPlan::Alone(sleeping)));
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, "Decryption failed for one or more items");
    // The damaged item is never handed over with a plaintext.
    EXPECT_EQ(handed[1], 0);
    EXPECT_NE(err.find("\nError for item 1: Decryption final step failed\n"), std::string::npos) << err;
    for (size_t i = 0; i < views.size(); ++i) {
      const bool in_throwing_run = i / kDecryptRunItems == throwing_run;
      const std::string line = "\nError for item " + std::to_string(i) + ": Out of memory\n";
      // An "Out of memory" line appears exactly for the non-empty views of the throwing run.
      EXPECT_EQ(err.find(line) != std::string::npos, in_throwing_run && views[i].size != 0) << i;
      // Item 1 is skipped, as it failed. All other items, the throwing run's included, were handed
      // over, so one run's failure stops no other run.
      if (i != 1) {
        EXPECT_EQ(handed[i], views[i].size != 0 ? 1 : 0) << i;
      }
    }
  });
}

// Work beside the decryption runs once, on the calling thread, whatever the
// team; every item is still decrypted; its exception comes out after the
// region, ahead of the items' own failures.
TEST_F(ItemCipherTest, RunsWorkBesideTheDecryption) {
  const std::vector<Bytes> blobs = KnownBlobs();
  std::vector<ByteView> views;
  // Enough items (tens of milliseconds) for a team of several threads.
  while (views.size() < 100000) {
    for (const Bytes& blob : blobs) views.push_back({blob.data(), blob.size()});
  }
  OnEachTeam([&](SleepingTeam* sleeping) {
    std::vector<Bytes> seen(views.size());
    int beside_runs = 0;
    bool beside_on_caller = false;
    const std::thread::id caller = std::this_thread::get_id();
    // The beside work runs once, on the calling thread. Meanwhile the team decrypts all 100000
    // items.
    DecryptEach(
        views, testing::crypto_golden::kCipherKey.data(),
        [&](uint64_t i, const uint8_t* plaintext, uint64_t size) { seen[i].assign(plaintext, plaintext + size); },
        WorkPlan(RegionPlan::Alone(sleeping), [&] {
          ++beside_runs;
          beside_on_caller = std::this_thread::get_id() == caller;
        }));
    EXPECT_EQ(beside_runs, 1);
    EXPECT_TRUE(beside_on_caller);
    for (size_t i = 0; i < views.size(); ++i) ASSERT_EQ(seen[i], KnownPlaintexts()[i % blobs.size()]) << i;

    Bytes damaged = blobs.front();
    damaged.back() ^= 1;
    std::vector<ByteView> with_damage = views;
    with_damage[1] = {damaged.data(), damaged.size()};
    std::string what;
    StderrOf([&] {
      try {
        // The beside work throws std::length_error, and that exception comes out instead of the
        // summary std::runtime_error, even with item 1 damaged. A summary exception would escape
        // this catch and fail the test.
        DecryptEach(with_damage, testing::crypto_golden::kCipherKey.data(), [](uint64_t, const uint8_t*, uint64_t) {},
                    WorkPlan(RegionPlan::Alone(sleeping), [] { throw std::length_error("beside failed"); }));
      } catch (const std::length_error& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, "beside failed");
  });
}

// Work beside the encryption (the store of the batch before, as an add
// runs it) runs once, on the calling thread, while other threads encrypt:
// a region opened inside it would run on one thread. Every item is still
// sealed; its exception comes out after the region, ahead of the items'.
TEST_F(ItemCipherTest, RunsWorkBesideTheEncryption) {
  const testing::TeamSizeGuard restore;
  constexpr uint64_t kItems = 2000;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    // Atomic, because the maker runs on several threads while the beside work reads the count.
    std::atomic<uint64_t> made{0};
    const auto make = [&](uint64_t i, Bytes& plaintext) {
      plaintext = Message(i % 300 + 1);
      made.fetch_add(1);
    };
    int beside_runs = 0;
    bool beside_on_caller = false;
    uint64_t made_by_others = 0;  // items sealed while the beside work waited
    const std::thread::id caller = std::this_thread::get_id();
    const std::vector<Bytes> blobs =
        EncryptEach(kItems, kItems * 150, testing::crypto_golden::kCipherKey.data(), make,
                    WorkPlan(RegionPlan::InAPass(), [&] {
                      ++beside_runs;
                      beside_on_caller = std::this_thread::get_id() == caller;
                      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                      // With more than one thread, the beside work waits until another thread has
                      // made an item, which proves the two ran at the same time. The 20-second
                      // limit keeps a stuck team from hanging the test.
                      while (threads > 1 && made.load() == 0 && std::chrono::steady_clock::now() < give_up) {
                        std::this_thread::yield();
                      }
                      made_by_others = made.load();
                    }));
    EXPECT_EQ(beside_runs, 1);
    EXPECT_TRUE(beside_on_caller);
    if (threads > 1) {
      EXPECT_GT(made_by_others, 0u) << "nothing was encrypted beside the work";
    }
    const std::vector<Bytes> plaintexts = BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data());
    ASSERT_EQ(plaintexts.size(), kItems);
    for (uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(plaintexts[i], Message(i % 300 + 1)) << i;

    std::string what;
    StderrOf([&] {
      try {
        // Item 7 fails and so does the beside work. The beside work's std::length_error is the one
        // that comes out.
        EncryptEach(
            kItems, kItems * 150, testing::crypto_golden::kCipherKey.data(),
            [](uint64_t i, Bytes& plaintext) {
              if (i == 7) throw std::runtime_error("item failed");
              plaintext = Bytes(10, 1);
            },
            WorkPlan(RegionPlan::InAPass(), [] { throw std::length_error("beside failed"); }));
      } catch (const std::length_error& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, "beside failed");
  }
}

// A random generator that always fails.
int FailBytes(unsigned char*, int) { return 0; }
// Returns 0, the failure status in OpenSSL's RAND_METHOD convention.
int FailStatus() { return 0; }
// In RAND_METHOD's order (seed, bytes, cleanup, add, pseudorand, status), both byte generators and
// the status report failure.
const RAND_METHOD kFailingRand = {nullptr, FailBytes, nullptr, nullptr, FailBytes, FailStatus};

// Installs the failing generator for its lifetime and puts back the generator that was active
// before.
class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailingRand); }
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  const RAND_METHOD* saved_;
};

// With the generator failing, every item fails its IV, the empty Message(0) included. EncryptRows
// reports only a count of 5 rows. The FailingRandom lives inside the lambda, so the last check
// runs with the real generator back.
TEST_F(ItemCipherTest, NoIvNoEncryption) {
  testing::TeamSizeGuard guard;
  omp_set_num_threads(2);
  std::string what;
  std::string rows_what;
  const std::string err = StderrOf([&] {
    FailingRandom failing;
    try {
      BatchEncrypt({Message(3), Message(40), Message(0)}, testing::crypto_golden::kCipherKey.data());
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    try {
      EncryptRows(Matrix<uint8_t>(5, 8), testing::crypto_golden::kCipherKey.data());
    } catch (const std::runtime_error& e) {
      rows_what = e.what();
    }
  });
  EXPECT_EQ(what, "Encryption failed for one or more items");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(err.find("\nError for item " + std::to_string(i) + ": Failed to generate a random IV\n"),
              std::string::npos)
        << err;
  }
  EXPECT_NE(err.find("[ERROR] Encryption failed for one or more items\n"), std::string::npos);
  EXPECT_EQ(rows_what, "Failed to encrypt 5 plaintexts");
  EXPECT_NE(err.find("[ERROR] Failed to encrypt 5 plaintexts\n"), std::string::npos);
  // The generator is back: encryption works again.
  EXPECT_EQ(BatchEncrypt({Message(3)}, testing::crypto_golden::kCipherKey.data()).size(), 1u);
}

// ---- Row ciphers ----

class RowCipherTest : public ConsoleLogger {};

// The width is taken from the first row, so every row must be that long; no rows gives a 0 x 0
// matrix.
Matrix<uint8_t> RowsOf(const std::vector<Bytes>& rows) {
  Matrix<uint8_t> m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.Row(r));
  return m;
}

// Each reference blob as a one-row matrix must decrypt to one row of its plaintext size.
TEST_F(RowCipherTest, DecryptsReferenceBlobsAsRows) {
  for (const testing::crypto_golden::BlobCase& c : testing::crypto_golden::kBlobCases) {
    const Matrix<uint8_t> plain = DecryptRows(RowsOf({c.blob}), testing::crypto_golden::kCipherKey.data());
    EXPECT_EQ(plain.rows, 1u);
    EXPECT_EQ(plain.cols, c.size);
    EXPECT_EQ(plain.data, Message(c.size)) << c.size << " bytes";
  }
}

TEST_F(RowCipherTest, EveryRowEncryptedWhateverTheTeam) {
  testing::TeamSizeGuard guard;
  for (uint64_t rows : {uint64_t{1}, uint64_t{5}, uint64_t{9}, uint64_t{64}}) {
    std::vector<Bytes> plain;
    for (uint64_t r = 0; r < rows; ++r) plain.push_back(ToBytes(testing::crypto_golden::Message(24, static_cast<int>(r))));
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(threads) + " threads");
      const Matrix<uint8_t> sealed = EncryptRows(RowsOf(plain), testing::crypto_golden::kCipherKey.data());
      ASSERT_EQ(sealed.rows, rows);
      // Rows keep their count and grow by kBlobOverhead, so a 24-byte row becomes a 24 +
      // kBlobOverhead-byte row.
      ASSERT_EQ(sealed.cols, 24 + kBlobOverhead);
      // Every row is a blob that the item cipher opens on its own.
      std::vector<Bytes> blobs;
      for (uint64_t r = 0; r < rows; ++r) blobs.emplace_back(sealed.Row(r), sealed.Row(r) + sealed.cols);
      EXPECT_EQ(BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data()), plain);
      // DecryptRows must give back the original row bytes exactly, in row order.
      EXPECT_EQ(DecryptRows(sealed, testing::crypto_golden::kCipherKey.data()).data, RowsOf(plain).data);
    }
  }
}

TEST_F(RowCipherTest, EmptyMatrices) {
  // With no rows, the width still becomes 16 + kBlobOverhead.
  const Matrix<uint8_t> none = EncryptRows(Matrix<uint8_t>(0, 16), testing::crypto_golden::kCipherKey.data());
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 16 + kBlobOverhead);
  // Empty rows become rows holding only IV and tag, and they decrypt back to three empty rows.
  const Matrix<uint8_t> empty_rows = EncryptRows(Matrix<uint8_t>(3, 0), testing::crypto_golden::kCipherKey.data());
  EXPECT_EQ(empty_rows.cols, kBlobOverhead);
  const Matrix<uint8_t> back = DecryptRows(empty_rows, testing::crypto_golden::kCipherKey.data());
  EXPECT_EQ(back.rows, 3u);
  EXPECT_EQ(back.cols, 0u);
}

// DecryptRows reports only how many rows failed, not which ones. Under the wrong key, all 3 fail.
TEST_F(RowCipherTest, DamagedRowsFailByCount) {
  testing::TeamSizeGuard guard;
  omp_set_num_threads(3);
  Matrix<uint8_t> sealed = EncryptRows(RowsOf({Message(10), Message(10), Message(10)}), testing::crypto_golden::kCipherKey.data());
  struct Case {
    const uint8_t* key;
    std::vector<uint64_t> flipped_rows;
    const char* text;
  } cases[] = {
      {testing::crypto_golden::kOtherKey.data(), {}, "Failed to decrypt 3 ciphertexts"},
      {testing::crypto_golden::kCipherKey.data(), {1}, "Failed to decrypt 1 ciphertexts"},
      {testing::crypto_golden::kCipherKey.data(), {0, 2}, "Failed to decrypt 2 ciphertexts"},
  };
  for (const Case& c : cases) {
    Matrix<uint8_t> damaged = sealed;
    // Byte kIvSize + 2 lies in the 10-byte ciphertext, so only the flipped rows fail their tag.
    for (uint64_t r : c.flipped_rows) damaged.Row(r)[kIvSize + 2] ^= 1;
    std::string what;
    const std::string err = StderrOf([&] {
      try {
        DecryptRows(damaged, c.key);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, c.text);
    EXPECT_NE(err.find(std::string("[ERROR] ") + c.text + "\n"), std::string::npos) << err;
  }
  // A single 44-byte row opened under the other key must fail with a count of 1.
  const Matrix<uint8_t> one = EncryptRows(RowsOf({Message(44)}), testing::crypto_golden::kCipherKey.data());
  try {
    StderrOf([&] { DecryptRows(one, testing::crypto_golden::kOtherKey.data()); });
    FAIL() << "wrong key accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to decrypt 1 ciphertexts");
  }
}

// Each bad shape is refused with std::invalid_argument before any row is touched. For example, 27
// bytes is below the 28 bytes of IV and tag, and INT_MAX + 29 = 2147483676 exceeds the
// 2147483647-byte cipher input limit. 2 rows of 8 need 16 bytes, not 15, and 2^62 rows of 8 bytes
// far exceed 16.
TEST_F(RowCipherTest, RefusesBadShapesBeforeAnyWork) {
  auto with_shape = [](uint64_t rows, uint64_t cols, size_t bytes) {
    Matrix<uint8_t> m;
    m.rows = rows;
    m.cols = cols;
    m.data.assign(bytes, 0);
    return m;
  };
  struct Case {
    // Either row cipher, since both share this signature.
    Matrix<uint8_t> (*cipher)(const Matrix<uint8_t>&, const uint8_t*);
    Matrix<uint8_t> input;
    std::string text;
  } cases[] = {
      {DecryptRows, with_shape(1, 27, 27),
       "Cannot decrypt rows of 27 bytes: an encrypted row holds at least 28 bytes (IV and tag)"},
      {DecryptRows, with_shape(2, 1, 2),
       "Cannot decrypt rows of 1 bytes: an encrypted row holds at least 28 bytes (IV and tag)"},
      {DecryptRows, with_shape(0, 0, 0),
       "Cannot decrypt rows of 0 bytes: an encrypted row holds at least 28 bytes (IV and tag)"},
      {DecryptRows, with_shape(0, uint64_t{INT_MAX} + 29, 0),
       "Cannot decrypt rows of 2147483676 bytes: the largest cipher input is 2147483647 bytes"},
      {EncryptRows, with_shape(0, uint64_t{INT_MAX} + 1, 0),
       "Cannot encrypt rows of 2147483648 bytes: the largest cipher input is 2147483647 bytes"},
      {EncryptRows, with_shape(2, 8, 15), "Cipher rows do not match their matrix: 15 bytes are not 2 rows of 8 bytes"},
      {EncryptRows, with_shape(uint64_t{1} << 62, 8, 16),
       "Cipher rows do not match their matrix: 16 bytes are not 4611686018427387904 rows of 8 bytes"},
      {DecryptRows, with_shape(1, 40, 41), "Cipher rows do not match their matrix: 41 bytes are not 1 rows of 40 bytes"},
  };
  for (const Case& c : cases) {
    try {
      // StderrOf hides the logged lines, and the exception passes through it to the catch below.
      StderrOf([&] { c.cipher(c.input, testing::crypto_golden::kCipherKey.data()); });
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace crypto_test
}  // namespace tavrel
