// EncryptRows / DecryptRows: every row of a byte matrix one CipherBlob, rows
// split statically over the team that actually runs, one context per thread.
#include <omp.h>
#include <openssl/crypto.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/parallel_work.h"
#include "core/logger.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/thread_share.h"
#include "engine/work_costs.h"

namespace tavrel {
namespace {

void CheckShape(const Matrix<uint8_t>& rows) {
  // The first test keeps rows * cols from overflowing in the second.
  if ((rows.cols != 0 && rows.rows > rows.data.size() / rows.cols) ||
      rows.rows * rows.cols != rows.data.size()) {
    LogAndThrow<std::invalid_argument>("Cipher rows do not match their matrix: " + std::to_string(rows.data.size()) +
           " bytes are not " + std::to_string(rows.rows) + " rows of " + std::to_string(rows.cols) +
           " bytes");
  }
}

// Runs row(gcm, r) for every row on the team (drawing IVs when `seals`); a thread that gets no context
// fails all its rows. Returns the number of failed rows.
template <typename Row>
uint64_t RunRows(uint64_t n, uint64_t width, const uint8_t* key, bool seals, Row row) {
  std::atomic<uint64_t> failures{0};
  const int team = TeamForWork(seals ? SealWorkNs(n, n * width) : OpenWorkNs(n, n * width));
#pragma omp parallel num_threads(team) if (team > 1)
  {
    // Split by the team that runs, which may be smaller than asked for.
    const ThreadShare share = ShareOf(n, omp_get_thread_num(), omp_get_num_threads());
    if (share.begin < share.end) {
      GcmContext gcm(key, seals ? share.end - share.begin : 0);
      uint64_t failed = 0;
      for (uint64_t r = share.begin; r < share.end; ++r) {
        if (!gcm.HasContext() || row(gcm, r) != nullptr) ++failed;
      }
      failures.fetch_add(failed, std::memory_order_relaxed);
    }
  }
  return failures.load();
}

}  // namespace

Matrix<uint8_t> EncryptRows(const Matrix<uint8_t>& rows, const uint8_t* key) {
  CheckShape(rows);
  if (rows.cols > kMaxCipherInput) {
    LogAndThrow<std::invalid_argument>("Cannot encrypt rows of " + std::to_string(rows.cols) +
           " bytes: the largest cipher input is 2147483647 bytes");
  }
  Matrix<uint8_t> out(rows.rows, rows.cols + kBlobOverhead);
  const uint64_t failures = RunRows(rows.rows, rows.cols, key, true, [&](GcmContext& gcm, uint64_t r) {
    return gcm.Seal(rows.Row(r), rows.cols, out.Row(r));
  });
  if (failures > 0) {
    LogAndThrow("Failed to encrypt " + std::to_string(failures) + " plaintexts");
  }
  return out;
}

Matrix<uint8_t> DecryptRows(const Matrix<uint8_t>& rows, const uint8_t* key) {
  CheckShape(rows);
  if (rows.cols < kBlobOverhead) {
    LogAndThrow<std::invalid_argument>("Cannot decrypt rows of " + std::to_string(rows.cols) +
           " bytes: an encrypted row holds at least 28 bytes (IV and tag)");
  }
  if (rows.cols - kBlobOverhead > kMaxCipherInput) {
    LogAndThrow<std::invalid_argument>("Cannot decrypt rows of " + std::to_string(rows.cols) +
           " bytes: the largest cipher input is 2147483647 bytes");
  }
  Matrix<uint8_t> out(rows.rows, rows.cols - kBlobOverhead);
  const uint64_t failures = RunRows(rows.rows, rows.cols, key, false, [&](GcmContext& gcm, uint64_t r) {
    return gcm.Open(rows.Row(r), rows.cols, out.Row(r));  // wipes the row on failure
  });
  if (failures > 0) {
    OPENSSL_cleanse(out.data.data(), out.data.size());  // plaintext or nothing
    LogAndThrow("Failed to decrypt " + std::to_string(failures) + " ciphertexts");
  }
  return out;
}

}  // namespace tavrel
