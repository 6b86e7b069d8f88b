// Sealing a few records beside other work (a small upsert's records beside
// its label entries) wakes no worker: the work beside and the records both
// run on the calling thread, the work first, whatever the team size. Every
// record is sealed either way.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto.h"
#include "testing/crypto_golden.h"
#include "testing/team_size.h"

namespace tavrel {
namespace small_seal_test {

using Bytes = std::vector<uint8_t>;

struct SealCase {
  const char* label;
  uint64_t items;
  bool on_caller_only;
};

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.label; }

class SealBesideWork : public ::testing::TestWithParam<SealCase> {};

TEST_P(SealBesideWork, TakesOtherThreadsOnlyWhenTheSealingIsWorthThem) {
  const testing::TeamSizeGuard restore;
  omp_set_num_threads(4);
  const SealCase& c = GetParam();
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<uint64_t> sealed_elsewhere{0};
  std::atomic<uint64_t> sealed_before_beside{0};
  std::atomic<uint64_t> sealed{0};
  std::atomic<bool> beside_ran{false};
  const std::vector<Bytes> blobs = EncryptEach(
      c.items, c.items * 100, testing::crypto_golden::kCipherKey.data(),
      [&](uint64_t i, Bytes& plaintext) {
        plaintext.assign(100, static_cast<uint8_t>(i));
        if (std::this_thread::get_id() != caller) sealed_elsewhere.fetch_add(1);
        if (!beside_ran.load()) sealed_before_beside.fetch_add(1);
        sealed.fetch_add(1);
      },
      WorkPlan(RegionPlan::InAPass(), [&] { beside_ran.store(true); }));
  ASSERT_TRUE(beside_ran.load());
  ASSERT_EQ(blobs.size(), c.items);
  EXPECT_EQ(sealed.load(), c.items);
  if (c.on_caller_only) {
    EXPECT_EQ(sealed_elsewhere.load(), 0u);
    EXPECT_EQ(sealed_before_beside.load(), 0u);
  }
  const std::vector<Bytes> plaintexts = BatchDecrypt(blobs, testing::crypto_golden::kCipherKey.data());
  for (uint64_t i = 0; i < c.items; ++i) ASSERT_EQ(plaintexts[i], Bytes(100, static_cast<uint8_t>(i))) << i;
}

INSTANTIATE_TEST_SUITE_P(ItemCiphers, SealBesideWork,
                         ::testing::Values(SealCase{"one_record", 1, true}, SealCase{"a_few_records", 20, true},
                                           SealCase{"a_storage_batch", 5000, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace small_seal_test
}  // namespace tavrel
