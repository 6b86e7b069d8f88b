/*
 * Builds the parts of a page-range scan: its statement text, one stretch's tid bounds next to the
 * caller's key bitmap, and that bitmap, in which key k sets bit k mod 10^6.
 */
#include "stores/postgres/postgres_dense_read.h"

#include <limits>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr uint64_t kSuffixBuckets = 1000000;  // 10^kSuffixDigits
static_assert(kSuffixDigits == 6, "kSuffixBuckets is 10^kSuffixDigits");

// The first tid of a page.
std::string PageStart(uint64_t page) { return "(" + std::to_string(page) + ",0)"; }

}  // namespace

std::string ScanStatementText(const std::string& table_name, const std::string& partition_text) {
  // right(key, 6)::int reads the key text's last six digits, which equals key % kSuffixBuckets; a
  // shorter key is read whole, so "42" tests bit 42.
  return "SELECT key, value, ctid FROM " + table_name + " WHERE ctid >= $1::tid AND ctid < $2::tid AND index_name = " +
         partition_text + " AND get_bit($3::bytea, right(key, " + std::to_string(kSuffixDigits) + ")::int) = 1;";
}

// values_ point into first_ and last_. Those members are declared earlier, so they are built
// first.
ScanStretch::ScanStretch(uint64_t first, uint64_t last, bool to_end, const std::string& bitmap)
    : first_(PageStart(first)),
      // No row lies on the block number past the last a table may hold.
      last_(to_end ? PageStart(std::numeric_limits<uint32_t>::max()) : PageStart(last)),
      values_{first_.c_str(), last_.c_str(), bitmap.data()},
      lengths_{static_cast<int>(first_.size()), static_cast<int>(last_.size()), static_cast<int>(bitmap.size())} {}

std::string KeySuffixBitmap(const std::vector<uint64_t>& keys) {
  std::string bitmap(kSuffixBuckets / 8, '\0');
  for (const uint64_t key : keys) {
    const uint64_t bit = key % kSuffixBuckets;
    // Key 1234567 sets bit 234567, which is byte 29320 with mask 1 << 7.
    bitmap[bit / 8] = static_cast<char>(static_cast<unsigned char>(bitmap[bit / 8]) | (1u << (bit % 8)));
  }
  return bitmap;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
