// LateRows: a cold fetch's rows named later, and naming one of its items.
#include "engine/late_rows.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "engine/codec.h"
#include "engine/crypto/gcm.h"
#include "engine/crypto/secret_key.h"

namespace tavrel {

namespace {

// One cipher context and the key it was made with, which outlives it.
struct RecordOpener {
  explicit RecordOpener(const uint8_t* data_key) {
    std::memcpy(key.data(), data_key, SecretKey::size());
    gcm = std::make_unique<GcmContext>(key.data(), 0);
  }
  SecretKey key;
  std::unique_ptr<GcmContext> gcm;
};

}  // namespace

ListRows UnnamedListRows(const CandidateBatch& rows, size_t j) {
  ListRows view;
  view.count = rows.token_indices[j + 1] - rows.token_indices[j];
  return view;
}

LateNames::Namer RecordNamer(std::shared_ptr<const LateRows> rows, const uint8_t* key, uint64_t payload_size) {
  auto opener = std::make_shared<RecordOpener>(key);
  return [rows = std::move(rows), opener, payload_size](uint64_t item, std::string& id, std::string& text) {
    try {
      if (item >= rows->records.size()) return false;
      const ByteView blob = rows->records[item];
      if (blob.data == nullptr || blob.size < kBlobOverhead || blob.size - kBlobOverhead > kMaxCipherInput) {
        return false;
      }
      std::vector<uint8_t> plaintext(blob.size - kBlobOverhead);
      bool named = false;
      if (opener->gcm->Open(blob.data, blob.size, plaintext.data()) == nullptr) {  // wipes on failure
        DataRecordView view;
        if (GetDataRecord(ByteView(plaintext.data(), plaintext.size()), payload_size, &view)) {
          id.assign(view.id);
          text.assign(view.metadata);
          named = true;
        }
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
      }
      return named;
    } catch (...) {
      return false;  // a name that cannot be made reads as failed
    }
  };
}

}  // namespace tavrel
