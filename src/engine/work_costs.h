// Single-thread costs of the engine's units of work, which size its regions
// (base/team_size.h). Measured with one thread by bench/run.sh crypto and
// engine; they only need to be right to within a factor of two or so.
#pragma once

#include <cstdint>

#include "engine/gcm_opener.h"

namespace tavrel {

constexpr double kLabelNs = 0.25e3;        // one list entry's label and mask
constexpr double kStoreLookupNs = 0.05e3;  // one key looked up in the in-process store (a cache miss)
// One record read for its contents beside its opening: its bytes fetched
// from a store's memory, parsed, and its fields copied out.
constexpr double kRecordReadNs = 0.15e3;
// Sealing one AES-GCM item through the library (an IV drawn, the calls, the
// tag), fixed part and per byte: crypto_bench's batch_encrypt figures. The
// library opens at about the same price (gcm_open_540B_record_ns_entry_points).
constexpr double kCipherItemNs = 0.12e3;
constexpr double kCipherByteNs = 0.6;
// Sealing one item through GcmOpener (an IV drawn, the kernel), fixed part
// and per byte: crypto_bench's gcm_seal_170B_record_ns against
// gcm_seal_540B_record_ns.
constexpr double kSealItemNs = 0.05e3;
constexpr double kSealByteNs = 0.22;
// Opening one item through GcmOpener, fixed part and per byte:
// crypto_bench's gcm_open_540B_record_ns against gcm_open_long_buffer_MBps.
constexpr double kOpenItemNs = 0.04e3;
constexpr double kOpenByteNs = 0.13;

// Single-thread time of sealing or opening `items` items of `bytes` bytes in
// all through the library: the price on CPUs GcmOpener does not run on.
inline double CipherWorkNs(uint64_t items, uint64_t bytes) {
  return kCipherItemNs * static_cast<double>(items) + kCipherByteNs * static_cast<double>(bytes);
}

// Single-thread time of sealing `items` items of `bytes` bytes in all, with
// GcmOpener where this CPU runs it (GcmContext's default calls).
inline double SealWorkNs(uint64_t items, uint64_t bytes) {
  static const bool own = GcmOpenerSupported();
  if (!own) return CipherWorkNs(items, bytes);
  return kSealItemNs * static_cast<double>(items) + kSealByteNs * static_cast<double>(bytes);
}

// Single-thread time of opening `items` blobs of `bytes` bytes in all, with
// GcmOpener where this CPU runs it (GcmContext's default calls).
inline double OpenWorkNs(uint64_t items, uint64_t bytes) {
  static const bool own = GcmOpenerSupported();
  if (!own) return CipherWorkNs(items, bytes);
  return kOpenItemNs * static_cast<double>(items) + kOpenByteNs * static_cast<double>(bytes);
}

}  // namespace tavrel
