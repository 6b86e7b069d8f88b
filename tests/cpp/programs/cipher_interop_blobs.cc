// Writes blobs sealed by our ciphers for tests/python/test_crypto_interop.py,
// which opens them with an independent AES-256-GCM.
//
// usage: tavrel_cipher_interop_blobs OUT
// One line per blob: "item|row KEY PLAINTEXT BLOB" in hex ("-" for no bytes);
// the items are the known plaintexts of the golden blob cases, the rows three
// rows of the 33-byte message. Exit status 0 once every line is written.
#include <cstdio>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "engine/crypto/crypto.h"
#include "testing/crypto_golden.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes MessageBytes(size_t n) {
  const std::string text = tavrel::testing::crypto_golden::Message(n);
  return Bytes(text.begin(), text.end());
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", data[i]);
    text += digits;
  }
  return text.empty() ? std::string("-") : text;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const Bytes& key = tavrel::testing::crypto_golden::kCipherKey;
  std::vector<Bytes> plaintexts;
  for (const tavrel::testing::crypto_golden::BlobCase& c : tavrel::testing::crypto_golden::kBlobCases) plaintexts.push_back(MessageBytes(c.size));
  const std::vector<Bytes> blobs = tavrel::BatchEncrypt(plaintexts, key.data());

  const Bytes row = MessageBytes(33);
  tavrel::Matrix<uint8_t> rows(3, row.size());
  for (uint64_t r = 0; r < rows.rows; ++r) std::copy(row.begin(), row.end(), rows.Row(r));
  const tavrel::Matrix<uint8_t> sealed = tavrel::EncryptRows(rows, key.data());

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (size_t i = 0; i < blobs.size(); ++i) {
    std::fprintf(out, "item %s %s %s\n", Hex(key).c_str(), Hex(plaintexts[i]).c_str(), Hex(blobs[i]).c_str());
  }
  for (uint64_t r = 0; r < sealed.rows; ++r) {
    std::fprintf(out, "row %s %s %s\n", Hex(key).c_str(), Hex(row).c_str(), Hex(sealed.Row(r), sealed.cols).c_str());
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
