// IndexEngine: the index as it is now. Every call of the index core starts
// by reading the index-state entry beside the counter map, so that a handle
// open for hours notices what other processes did meanwhile: a training
// (the codebooks are read again), a deletion of items (cached lists are
// dropped), the deletion of the index, or its creation anew.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/index_engine.h"

namespace tavrel {

std::vector<std::vector<uint8_t>> IndexEngine::ReadMapAndState() {
  std::vector<std::vector<uint8_t>> values = index_store_->BatchGetVariable({kCounterMapKey, kIndexStateKey});
  if (values.size() != 2) {
    throw std::runtime_error("The INDEX store returned another number of values than keys were asked for.");
  }
  return values;
}

void IndexEngine::OpenIndexState() {
  std::vector<std::vector<uint8_t>> values = ReadMapAndState();
  if (!values[1].empty()) StateChanged(std::move(values[1]), /*refuse_deleted=*/false);
  ApplyCounterMap(std::move(values[0]));
}

IndexEngine::Freshness IndexEngine::CheckIndexState(bool refuse_deleted) {
  std::vector<std::vector<uint8_t>> values = ReadMapAndState();
  last_seen_state_ = values[1];
  Freshness seen;
  if (values[1].empty()) {
    seen = StateMissing(values[0].empty(), refuse_deleted);
  } else if (values[1] != state_blob_) {
    seen = StateChanged(std::move(values[1]), refuse_deleted);
  } else {
    if (refuse_deleted && state_.phase == IndexPhase::kDeleting) RefuseDeleting();
    seen.training_elsewhere = state_.phase == IndexPhase::kTraining;
  }
  ApplyCounterMap(std::move(values[0]));
  counters_fresh_ = true;
  return seen;
}

IndexEngine::Freshness IndexEngine::StateMissing(bool map_absent, bool refuse_deleted) {
  Freshness seen;
  const bool had_entry = !state_blob_.empty();
  // A training empties the INDEX store and puts the entry back at once; its
  // marker names every item meanwhile.
  if (!data_store_->GetItem(kTrainingMarkerKey).empty()) {
    seen.training_elsewhere = true;
    return seen;
  }
  // The entry goes only with the whole index, whose deletion marker comes
  // first and whose config entries go last. Without an entry ever seen,
  // only an index without a counter map is looked up: an older build's
  // index that holds items is served as it is.
  if (refuse_deleted && config_keeps_entries_ && !deleted_here_ && (had_entry || map_absent) &&
      (config_store_->ConfigItemExists(DeletionMarkerName()) ||
       !config_store_->ConfigItemExists(index_name_ + kParamsSuffix))) {
    LogAndThrow<std::runtime_error>(*logger_, "Index " + index_name_ +
                                                  " was deleted by another process; this handle can no longer be "
                                                  "used");
  }
  return seen;
}

IndexEngine::Freshness IndexEngine::StateChanged(std::vector<uint8_t> blob, bool refuse_deleted) {
  IndexState read;
  if (!DecodeIndexState(OpenUnderIndexKey(blob), &read)) {
    LogAndThrow<std::runtime_error>(*logger_, "The stored state entry of index " + index_name_ + " is damaged");
  }
  const bool had_entry = !state_blob_.empty();
  if (had_entry && read.incarnation != state_.incarnation) {
    LogAndThrow<std::runtime_error>(*logger_, "Index " + index_name_ +
                                                  " was deleted and created again by another process since it was "
                                                  "opened here; open it again with load_index");
  }
  if (refuse_deleted && read.phase == IndexPhase::kDeleting) RefuseDeleting();
  Freshness seen;
  seen.changed = true;
  seen.reload_serialized = !had_entry || read.generation != state_.generation;
  seen.training_elsewhere = read.phase == IndexPhase::kTraining;
  // A deletion by id or a training elsewhere leaves the counters of the
  // cached lists as they were: none of them is trusted any longer.
  cache_.Clear();
  state_ = read;
  state_blob_ = std::move(blob);
  return seen;
}

bool IndexEngine::IndexStateUnchanged() { return index_store_->GetItem(kIndexStateKey) == last_seen_state_; }

void IndexEngine::EnsureIndexState() {
  if (!state_blob_.empty()) return;
  IndexState state = NewIndexState();
  // The entry may be missing because a training emptied the INDEX store and
  // stopped before putting it back: its lists are not whole until the
  // training is finished, so the entry says a training is under way and
  // other handles keep reading the items its marker names.
  // It keeps the incarnation the training found, so handles that saw it
  // go on serving the index.
  std::vector<uint8_t> marker = data_store_->GetItem(kTrainingMarkerKey);
  if (!marker.empty()) {
    state.phase = IndexPhase::kTraining;
    TakeMarkedState(std::move(marker), state);
  }
  PushIndexState(state);
}

void IndexEngine::MarkTraining() {
  if (state_blob_.empty()) return;
  IndexState next = state_;
  next.phase = IndexPhase::kTraining;
  PushIndexState(next);
}

void IndexEngine::MarkReady() {
  if (state_blob_.empty()) return;
  IndexState next = state_;
  next.phase = IndexPhase::kReady;
  ++next.generation;
  PushIndexState(next);
}

void IndexEngine::PushIndexState(const IndexState& state) {
  std::vector<uint8_t> blob = SealUnderIndexKey(EncodeIndexState(state));
  index_store_->PushItem(kIndexStateKey, blob);
  last_seen_state_ = blob;
  state_ = state;
  state_blob_ = std::move(blob);
}

void IndexEngine::RestoreIndexState(bool training) {
  if (state_blob_.empty()) return;
  IndexState restored = state_;
  if (training) restored.phase = IndexPhase::kTraining;
  PushIndexState(restored);
}

bool IndexEngine::ReadMarkedItems(CandidateBatch& out) {
  std::vector<uint64_t> keys;
  if (!LoadTrainingMarker(keys)) return false;
  const uint64_t n = keys.size();
  const uint64_t width = static_cast<uint64_t>(payload_size_);
  std::vector<std::string> ids(n);
  std::vector<std::string> metadata(n);
  Matrix<uint8_t> payloads(n, width);
  std::vector<uint8_t> read(n, 0);
  ReadRecords(keys.data(), n, [&](uint64_t i, const DataRecordView& record) {
    ids[i].assign(record.id);
    metadata[i].assign(record.metadata);
    std::memcpy(payloads.Row(i), record.payload.data, width);
    read[i] = 1;
  });
  // Items deleted since the training began are left out, the rest keep
  // their order.
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!read[i]) continue;
    if (kept != i) {
      ids[kept] = std::move(ids[i]);
      metadata[kept] = std::move(metadata[i]);
      std::memmove(payloads.Row(kept), payloads.Row(i), width);
    }
    ++kept;
  }
  ids.resize(kept);
  metadata.resize(kept);
  payloads.rows = kept;
  payloads.data.resize(kept * width);
  out.item_ids = std::move(ids);
  out.metadata = std::move(metadata);
  out.payloads = std::move(payloads);
  out.token_indices = {0, kept};
  return true;
}

}  // namespace tavrel
