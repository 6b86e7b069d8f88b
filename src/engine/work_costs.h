// Single-thread costs of the engine's units of work, which size its regions
// (base/team_size.h). Each names the benchmark that measures it (one thread;
// bench/run.sh crypto and engine where none is named); they only need to be
// right to within a factor of two or so. The in-process store's resize cost
// (stores/memory/value_table.cc) and the fresh-page cost (base/fresh_pages.h)
// stay beside their code: those layers sit below this one.
#pragma once

#include <cstdint>

#include "engine/crypto/gcm_opener.h"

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

// Single-thread cost of one item's size checks: reading its id's and
// metadata's lengths. Measured by bench/run.sh train (trained upsert).
constexpr double kItemCheckNs = 5.0;
// Single-thread cost of one record's place in the order its storage batch
// goes to an in-process store: a count by list and a set of the batch's
// keys (engine/record_push_order.h), estimated.
constexpr double kOrderRecordNs = 8.0;
// Single-thread time of reading one record none of whose lines is cached,
// beside its opening's price (bench/run.sh query-path, the scored batch's
// ranking): what sizes the team that names a batch's results.
constexpr double kUncachedRecordNs = 0.14e3;
// Single-thread cost of putting one item in (list, counter) order: counting
// it, placing it and checking its list's order. The derivation that follows
// keeps the team awake. Measured by bench/run.sh train (trained upsert).
constexpr double kOrderItemNs = 10.0;
// Single-thread cost of one id's item key: one SHA3-256, eight side by
// side (bench/run.sh crypto).
constexpr double kItemKeyNs = 0.1e3;

}  // namespace tavrel
