// Every byte encoding of the engine, in one place.
//
// Byte order: integers inside records, label entries and the counter map are
// little-endian. The 64-bit prefix of a digest (index hash, item keys) is
// read big-endian: the first byte is the most significant.
//
// Writers append to a byte vector. Readers take the bytes available and
// fail (return false) on short or inconsistent input; they never read past
// the end, and they sum lengths in 64 bits so no length can wrap.
//
// Layouts:
//   CipherBlob   IV (kIvSize) | ciphertext (n) | tag (kTagSize)
//   DataRecord   u32 m | u32 L | id (L) | u32 list id | payload (P) | metadata (m)
//                P is the reader's payload size, not stored; bytes after the
//                metadata are ignored.
//   label entry  u64: data key XOR mask (8 bytes)
//   counter map  u32 per list, in list order
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "base/fixed_width.h"
#include "engine/crypto/crypto.h"

namespace tavrel {

// Width of a label entry's value.
constexpr size_t kLabelEntrySize = sizeof(uint64_t);

// ---- fixed-width integers, appended and consumed ----

void PutFixed32(std::vector<uint8_t>* dst, uint32_t v);
void PutFixed64(std::vector<uint8_t>* dst, uint64_t v);
void PutBigEndian64(std::vector<uint8_t>* dst, uint64_t v);

// Consume from the front of `in`; false (and `in` unchanged) when too short.
bool GetFixed32(ByteView* in, uint32_t* v);
bool GetFixed64(ByteView* in, uint64_t* v);
bool GetBigEndian64(ByteView* in, uint64_t* v);

// ---- CipherBlob framing ----

constexpr uint64_t CipherBlobSize(uint64_t plaintext_size) { return plaintext_size + kBlobOverhead; }

struct CipherBlobParts {
  ByteView iv;
  ByteView ciphertext;
  ByteView tag;
};

// Splits a blob into its three parts; false when it is shorter than the
// IV and tag together.
bool SplitCipherBlob(ByteView blob, CipherBlobParts* parts);

// ---- DataRecord ----

struct DataRecordView {
  std::string_view id;
  uint32_t list_id = 0;
  ByteView payload;
  std::string_view metadata;
};

// The three u32 fields of a record: metadata length, id length, list id.
constexpr uint64_t kDataRecordFixedSize = 3 * sizeof(uint32_t);

// Size of a record with these field lengths (computed in 64 bits).
constexpr uint64_t DataRecordSize(uint64_t id_size, uint64_t payload_size, uint64_t metadata_size) {
  return kDataRecordFixedSize + id_size + payload_size + metadata_size;
}

// Whether a record with these field lengths can be written: id and metadata
// lengths fit their u32 fields and the whole record fits one cipher call.
bool DataRecordFits(uint64_t id_size, uint64_t payload_size, uint64_t metadata_size);

// Appends one record. The caller has checked DataRecordFits.
void PutDataRecord(std::vector<uint8_t>* dst, std::string_view id, uint32_t list_id, ByteView payload,
                   std::string_view metadata);

// Reads one record whose payload is `payload_size` bytes. False when the
// record is shorter than 8 bytes or than its declared lengths; the view then
// points at nothing. The view borrows from `record`.
bool GetDataRecord(ByteView record, uint64_t payload_size, DataRecordView* out);

// ---- counter map ----

std::vector<uint8_t> EncodeCounterMap(const std::vector<uint32_t>& counters);
// False when the length is not a multiple of 4 (`counters` unchanged).
bool DecodeCounterMap(ByteView bytes, std::vector<uint32_t>* counters);

}  // namespace tavrel
