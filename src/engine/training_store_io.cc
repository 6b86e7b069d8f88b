// What training reads from the stores while it moves every item into its
// list: the data keys of a list's entries (ListItemKeys), those of them
// whose record is still stored (KeepStored), and the records a bounded run
// at a time (ReadRecords), so that it never holds every item at once; and
// how a moved batch is pushed (PushMovedBatch). The rest of the writing
// half is ClearLists (index_engine.cc) and StoreMoved (index_engine_writes.cc).
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/first_failure.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "engine/key_positions.h"
#include "engine/labels.h"
#include "engine/shared_views.h"
#include "engine/work_costs.h"

namespace tavrel {
namespace {

// Records read from the DATA store per call: about `run_bytes` of
// ciphertexts (4 MiB unless told), and at least 8,192, so that each call's
// decryption is worth several threads.
uint64_t RecordsPerRead(uint64_t payload_size, uint64_t run_bytes = 0) {
  constexpr uint64_t kReadBytes = uint64_t{4} << 20;
  constexpr uint64_t kRecordOverhead = 64;  // framing, IV and tag, a short id
  const uint64_t bytes = run_bytes == 0 ? kReadBytes : std::min(run_bytes, kWideRecordRunBytes);
  return std::max<uint64_t>(8192, bytes / (payload_size + kRecordOverhead));
}

// A run of records as a read sees them: their views, and (for a store that
// copies values out) the keys and bytes those views need.
struct ReadRun {
  std::vector<uint64_t> keys;
  std::vector<uint8_t> bytes;
  std::vector<ByteView> views;
};

// Views of the records under keys[0, n) into `run`: through `reader` on the
// team when the store offers one, else through the store call.
void ViewRun(backing_store::Keystore& store, const backing_store::SharedReader* reader, const uint64_t* keys,
             uint64_t n, ReadRun& run) {
  if (reader != nullptr) {
    run.views.resize(n);
    ViewShared(*reader, keys, n, run.views.data());
    return;
  }
  run.keys.assign(keys, keys + n);
  store.SpeedHooks().BatchViewVariable(run.keys, run.bytes, run.views);
  if (run.views.size() != n) {
    throw std::runtime_error("The data backing store returned " + std::to_string(run.views.size()) + " values for " +
                             std::to_string(n) + " keys");
  }
}

}  // namespace

std::vector<uint64_t> IndexEngine::ListItemKeys(uint32_t list) {
  if (static_cast<int64_t>(list) >= vocab_size_) {
    const std::string message = "List id " + std::to_string(list) + " is not below the number of lists (" +
                                std::to_string(vocab_size_) + ")";
    LogAndThrow<std::invalid_argument>(*logger_, message);
  }
  LoadCounterMap();
  const std::vector<uint32_t> lists = {list};
  const std::vector<uint32_t> counts = {counters_[list]};
  std::vector<uint64_t> keys;
  if (counts[0] == 0) return keys;
  if (tree_depth_ < 1) {
    LogAndThrow<std::invalid_argument>(*logger_, "The number of round should be at least 1.");
  }
  const SeedSelection seeds = SelectSeeds(lists);
  // Each entry's data key, looked up beside the label derivation where the
  // INDEX store allows it (one after another, the lookups of a large index
  // hold up training's move: bench/run.sh train-steps), else through the
  // store call.
  std::vector<uint64_t> entry_keys;
  if (!ReadEntriesShared(Entries(), seeds, counts, entry_keys, nullptr, nullptr)) {
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masks;
    label_cache_.Derive(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counts, labels, masks);
    const Matrix<uint8_t> entries = index_store_->BatchGetItems(labels);
    if (entries.cols != kLabelEntrySize || entries.rows != counts[0] ||
        entries.data.size() != uint64_t{counts[0]} * kLabelEntrySize) {
      throw std::runtime_error("The index backing store returned " + std::to_string(entries.rows) +
                               " label entries of " + std::to_string(entries.cols) + " bytes for " +
                               std::to_string(counts[0]) + " labels");
    }
    entry_keys.resize(counts[0]);
    for (uint64_t e = 0; e < counts[0]; ++e) entry_keys[e] = DecodeFixed64(entries.Row(e)) ^ masks[e];
  }
  KeyPositions positions(counts[0]);
  keys.reserve(counts[0]);
  for (const uint64_t data_key : entry_keys) {
    if (positions.Insert(data_key, static_cast<uint32_t>(keys.size())).second) keys.push_back(data_key);
  }
  return keys;
}

void IndexEngine::KeepStored(std::vector<uint64_t>& keys) {
  // Only whether each record is stored matters: a store that views its
  // records in place is looked up; any other tells it by its presence
  // check, which a store behind a connection answers without sending the
  // records. A bounded run at a time either way.
  const uint64_t per_read = RecordsPerRead(static_cast<uint64_t>(payload_size_));
  const std::unique_ptr<const backing_store::SharedReader> reader = data_store_->SpeedHooks().ReaderForThreads();
  ReadRun run;
  std::vector<uint8_t> present;
  uint64_t kept = 0;  // never past `first`, so the keys of a run are read before any is overwritten
  for (uint64_t first = 0; first < keys.size(); first += per_read) {
    const uint64_t n = std::min<uint64_t>(per_read, keys.size() - first);
    if (reader) {
      ViewRun(*data_store_, reader.get(), keys.data() + first, n, run);
      present.resize(n);
      for (uint64_t r = 0; r < n; ++r) present[r] = run.views[r].size != 0;
    } else {
      run.keys.assign(keys.data() + first, keys.data() + first + n);
      data_store_->SpeedHooks().BatchHasValues(run.keys, present);
      if (present.size() != n) {
        throw std::runtime_error("The data backing store told whether " + std::to_string(present.size()) +
                                 " keys are stored for " + std::to_string(n) + " keys");
      }
    }
    for (uint64_t r = 0; r < n; ++r) {
      if (present[r]) keys[kept++] = keys[first + r];
    }
  }
  keys.resize(kept);
}

uint64_t IndexEngine::RecordsPerWideRun() const {
  return RecordsPerRead(static_cast<uint64_t>(payload_size_), kWideRecordRunBytes);
}

void IndexEngine::ReadRecords(const uint64_t* keys, uint64_t count, const RecordUse& use,
                              const RegionPlan& region, uint64_t run_bytes) {
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  const uint64_t per_read = RecordsPerRead(payload_size, run_bytes);
  // A store that lets threads share its lookups has each run looked up by
  // the team before it is decrypted. Any other store's runs take turns:
  // while the team decrypts one, the calling thread looks up the next (one
  // store lookup per record, serial: about half the decryption's time at 8
  // threads). A lookup changes nothing, so the views being decrypted stay
  // valid; each run has its own buffer for stores that copy values out.
  const std::unique_ptr<const backing_store::SharedReader> reader = data_store_->SpeedHooks().ReaderForThreads();
  // Each record's bytes come from wherever the store left them, and are
  // parsed and handed to `use`: work beside its opening that sizes the team
  // too (bench/run.sh train-steps, read every record and store moved).
  RegionPlan plan = region;
  plan.added_ns_per_item += kRecordReadNs;
  ReadRun runs[2];
  const auto view = [&](uint64_t first, ReadRun& run) {
    ViewRun(*data_store_, reader.get(), keys + first, std::min(per_read, count - first), run);
  };
  if (count == 0) return;
  view(0, runs[0]);
  for (uint64_t first = 0, at = 0; first < count; first += per_read, at ^= 1) {
    const uint64_t next = first + per_read;
    std::function<void()> view_next;
    if (next < count && !reader) view_next = [&, next, at] { view(next, runs[at ^ 1]); };
    DecryptEach(
        runs[at].views, data_subkey_.data(),
        [&, first](uint64_t r, const uint8_t* plaintext, uint64_t size) {
          DataRecordView record;
          if (GetDataRecord(ByteView(plaintext, size), payload_size, &record)) use(first + r, record);
        },
        WorkPlan(plan, std::move(view_next)));
    if (next < count && reader) view(next, runs[at ^ 1]);
  }
}

void IndexEngine::PushMovedBatch(const std::vector<uint64_t>& labels, const std::vector<std::vector<uint8_t>>& entries,
                                 const std::vector<uint64_t>& data_keys,
                                 const std::vector<std::vector<uint8_t>>& records) {
  if (!index_store_->SpeedHooks().Capabilities().writes_alongside_others || !data_store_->SpeedHooks().Capabilities().writes_alongside_others) {
    index_store_->BatchPushVariable(labels, entries);
    data_store_->SpeedHooks().BatchReplaceVariable(data_keys, records);
    return;
  }
  // A moved item's record is stored before and after, so its entry and its
  // record may land in either order (a failed move is undone from the
  // records): the server takes both at the same time (bench/run.sh
  // train-store, which times it against one store at a time).
  // The entries' failure comes first, as when the two are pushed in turn.
  FirstFailure failure;
  std::thread records_push(
      [&]() noexcept { failure.Run(1, [&] { data_store_->SpeedHooks().BatchReplaceVariable(data_keys, records); }); });
  failure.Run(0, [&] { index_store_->BatchPushVariable(labels, entries); });
  records_push.join();
  failure.RethrowIfAny();
}

}  // namespace tavrel
