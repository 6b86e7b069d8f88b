/*
 * Implements the engine's byte encodings: fixed-width integers appended to growing byte vectors or
 * consumed from the front of a ByteView, the IV/ciphertext/tag split of a cipher blob, the data
 * record layout and the counter map. Each reader checks the bytes left before it decodes anything,
 * so a short input fails with the view untouched. The record reader returns views that borrow from
 * the record's bytes rather than copies.
 */
#include "engine/codec.h"

#include <cstring>

namespace tavrel {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Precondition: n is at most in->size; every caller checks the length first.
void Skip(ByteView* in, size_t n) {
  in->data += n;
  in->size -= n;
}

}  // namespace

void PutFixed32(std::vector<uint8_t>* dst, uint32_t v) {
  const size_t at = dst->size();
  dst->resize(at + 4);
  EncodeFixed32(dst->data() + at, v);
}

void PutFixed64(std::vector<uint8_t>* dst, uint64_t v) {
  const size_t at = dst->size();
  dst->resize(at + 8);
  EncodeFixed64(dst->data() + at, v);
}

void PutBigEndian64(std::vector<uint8_t>* dst, uint64_t v) {
  const size_t at = dst->size();
  dst->resize(at + 8);
  EncodeBigEndian64(dst->data() + at, v);
}

bool GetFixed32(ByteView* in, uint32_t* v) {
  if (in->size < 4) return false;
  *v = DecodeFixed32(in->data);
  Skip(in, 4);
  return true;
}

bool GetFixed64(ByteView* in, uint64_t* v) {
  if (in->size < 8) return false;
  *v = DecodeFixed64(in->data);
  Skip(in, 8);
  return true;
}

bool GetBigEndian64(ByteView* in, uint64_t* v) {
  if (in->size < 8) return false;
  *v = DecodeBigEndian64(in->data);
  Skip(in, 8);
  return true;
}

bool SplitCipherBlob(ByteView blob, CipherBlobParts* parts) {
  // A blob of exactly kBlobOverhead bytes passes and yields an empty ciphertext; the tag is always
  // the last kTagSize bytes.
  if (blob.size < kBlobOverhead) return false;
  parts->iv = ByteView(blob.data, kIvSize);
  parts->ciphertext = ByteView(blob.data + kIvSize, blob.size - kBlobOverhead);
  parts->tag = ByteView(blob.data + blob.size - kTagSize, kTagSize);
  return true;
}

bool DataRecordFits(uint64_t id_size, uint64_t payload_size, uint64_t metadata_size) {
  // Oversized lengths are rejected before the sum, so the 64-bit DataRecordSize below cannot wrap.
  if (id_size > kU32Max || metadata_size > kU32Max || payload_size > kMaxCipherInput) return false;
  return DataRecordSize(id_size, payload_size, metadata_size) <= kMaxCipherInput;
}

void PutDataRecord(std::vector<uint8_t>* dst, std::string_view id, uint32_t list_id, ByteView payload,
                   std::string_view metadata) {
  const size_t at = dst->size();
  // One resize for the whole record, then fields are written in layout order through a moving
  // pointer.
  dst->resize(at + DataRecordSize(id.size(), payload.size, metadata.size()));
  uint8_t* p = dst->data() + at;
  EncodeFixed32(p, static_cast<uint32_t>(metadata.size()));
  EncodeFixed32(p + 4, static_cast<uint32_t>(id.size()));
  p += 8;
  if (!id.empty()) std::memcpy(p, id.data(), id.size());
  p += id.size();
  EncodeFixed32(p, list_id);
  p += 4;
  if (payload.size != 0) std::memcpy(p, payload.data, payload.size);
  p += payload.size;
  if (!metadata.empty()) std::memcpy(p, metadata.data(), metadata.size());
}

bool GetDataRecord(ByteView record, uint64_t payload_size, DataRecordView* out) {
  *out = DataRecordView();
  ByteView in = record;
  uint32_t metadata_size = 0;
  uint32_t id_size = 0;
  if (!GetFixed32(&in, &metadata_size) || !GetFixed32(&in, &id_size)) return false;
  // 64-bit sum of 32-bit lengths and a caller's payload size below 2^63: no wrap.
  if (payload_size > kMaxCipherInput ||
      uint64_t{record.size} < DataRecordSize(id_size, payload_size, metadata_size)) {
    return false;
  }
  const char* chars = reinterpret_cast<const char*>(in.data);
  out->id = std::string_view(chars, id_size);
  out->list_id = DecodeFixed32(in.data + id_size);
  const uint8_t* payload = in.data + id_size + 4;
  out->payload = ByteView(payload, payload_size);
  out->metadata = std::string_view(reinterpret_cast<const char*>(payload + payload_size), metadata_size);
  return true;
}

std::vector<uint8_t> EncodeCounterMap(const std::vector<uint32_t>& counters) {
  std::vector<uint8_t> out(counters.size() * 4);
  for (size_t i = 0; i < counters.size(); ++i) EncodeFixed32(out.data() + 4 * i, counters[i]);
  return out;
}

bool DecodeCounterMap(ByteView bytes, std::vector<uint32_t>* counters) {
  // For example, 10 bytes fail here, while 0 bytes decode to an empty map.
  if (bytes.size % 4 != 0) return false;
  counters->resize(bytes.size / 4);
  for (size_t i = 0; i < counters->size(); ++i) (*counters)[i] = DecodeFixed32(bytes.data + 4 * i);
  return true;
}

}  // namespace tavrel
