/*
 * Pairs each key's stored bytes with the summary they decrypt to, so that Find can return a copy
 * of that summary only when the caller's bytes match exactly. Keep replaces any entry for its key,
 * then evicts entries in map order until the total fits kMostBytes. Drop is the only path that
 * removes an entry: it subtracts the entry's sizes from bytes_ and wipes its plaintext.
 */
#include "engine/summary_memo.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace tavrel {

namespace {

void WipeBytes(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

SummaryMemo::~SummaryMemo() { Clear(); }

bool SummaryMemo::Find(uint64_t key, const std::vector<uint8_t>& blob, std::vector<uint8_t>& plain) {
  const auto it = entries_.find(key);
  if (it == entries_.end() || blob.empty()) return false;
  const std::vector<uint8_t>& kept = it->second.blob;
  // Sizes are compared first, so memcmp never reads past either buffer.
  if (kept.size() != blob.size() || std::memcmp(kept.data(), blob.data(), blob.size()) != 0) return false;
  plain = it->second.plain;
  ++reused_;
  return true;
}

void SummaryMemo::Keep(uint64_t key, std::vector<uint8_t> blob, std::vector<uint8_t> plain) {
  // Forgetting first takes the old entry's bytes out of bytes_ before the bound check, and lets
  // emplace insert, since emplace never overwrites an existing key.
  Forget(key);
  const size_t size = blob.size() + plain.size();
  // The refused plaintext is decrypted data, so it is wiped before it is freed; the stored bytes
  // are not.
  if (blob.empty() || size > kMostBytes) {
    WipeBytes(plain);
    return;
  }
  while (bytes_ + size > kMostBytes && !entries_.empty()) Drop(entries_.begin());
  bytes_ += size;
  entries_.emplace(key, Entry{std::move(blob), std::move(plain)});
}

void SummaryMemo::Forget(uint64_t key) {
  const auto it = entries_.find(key);
  if (it != entries_.end()) Drop(it);
}

void SummaryMemo::Clear() {
  while (!entries_.empty()) Drop(entries_.begin());
}

void SummaryMemo::Drop(std::unordered_map<uint64_t, Entry>::iterator it) {
  // Sizes are read before the wipe clears plain and before erase destroys the entry.
  bytes_ -= it->second.blob.size() + it->second.plain.size();
  WipeBytes(it->second.plain);
  entries_.erase(it);
}

}  // namespace tavrel
