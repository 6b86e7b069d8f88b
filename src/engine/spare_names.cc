// SpareNames: empty id and metadata slots reused from one scored fetch to the next.
#include "engine/spare_names.h"

#include <openssl/crypto.h>

namespace tavrel {

namespace {

void WipeAndFree(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  std::string().swap(text);
}

}  // namespace

void SpareNames::Take(std::vector<std::string>& ids, std::vector<std::string>& texts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ids.swap(ids_);
  texts.swap(texts_);
}

void SpareNames::GiveBack(std::vector<std::string>& ids, std::vector<std::string>& texts,
                          const std::vector<uint64_t>& named) noexcept {
  for (const uint64_t i : named) {
    if (i < ids.size()) WipeAndFree(ids[i]);
    if (i < texts.size()) WipeAndFree(texts[i]);
  }
  if (ids.size() > kMostKeptNames || texts.size() > kMostKeptNames) return;
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!ids_.empty() || !texts_.empty()) return;
    ids_.swap(ids);
    texts_.swap(texts);
  } catch (...) {
    // A lock that cannot be taken keeps nothing: the slots are freed with their owner.
  }
}

}  // namespace tavrel
