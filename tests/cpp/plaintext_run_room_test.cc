// Runs of plaintexts decrypted into a room kept from call to call: the same
// plaintexts as a call with a room of its own, the room's bytes taken again
// by like calls, nothing left of a plaintext once a call returns, and a room
// past its bound freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "engine/crypto/crypto.h"

namespace plaintext_run_room_test {
namespace {

using tavrel::ByteView;
using tavrel::PlaintextRun;
using tavrel::PlaintextRunRoom;
using Bytes = std::vector<uint8_t>;

const uint8_t kKey[tavrel::kKeySize] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                        3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};

struct RoomCase {
  const char* name;
  size_t items;
  size_t plaintext_bytes;
  bool kept;  // whether the room stays after a call (within its bound)
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

// Item i's plaintext: plaintext_bytes bytes of i % 251 + 1 (never zero).
std::vector<Bytes> Plaintexts(const RoomCase& c) {
  std::vector<Bytes> plaintexts;
  for (size_t i = 0; i < c.items; ++i) plaintexts.emplace_back(c.plaintext_bytes, static_cast<uint8_t>(i % 251 + 1));
  return plaintexts;
}

// Every plaintext handed over, by item, through `room` (or none).
std::vector<Bytes> Opened(const std::vector<ByteView>& views, PlaintextRunRoom* room) {
  std::vector<Bytes> seen(views.size());
  tavrel::DecryptRuns(views, kKey, tavrel::EachPlaintext([&](uint64_t i, const uint8_t* plaintext, uint64_t size) {
                        seen[i].assign(plaintext, plaintext + size);
                      }),
                      tavrel::WorkPlan(), room);
  return seen;
}

// Whether worker w's room holds nothing but zeros where a run's first
// plaintext went (every run starts at the room's first byte).
bool WipedAtItsStart(PlaintextRunRoom& room, size_t w, size_t bytes) {
  const PlaintextRunRoom::Worker& worker = room.worker(w);
  if (worker.written != 0) return false;
  for (size_t b = 0; b < bytes && b < worker.size; ++b) {
    if (worker.bytes[b] != 0) return false;
  }
  return true;
}

class PlaintextRunRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(PlaintextRunRoomTest, CallsReuseTheRoomAndLeaveNoPlaintextInIt) {
  const RoomCase& c = GetParam();
  const std::vector<Bytes> plaintexts = Plaintexts(c);
  const std::vector<Bytes> blobs = tavrel::BatchEncrypt(plaintexts, kKey);
  std::vector<ByteView> views;
  for (const Bytes& blob : blobs) views.push_back({blob.data(), blob.size()});

  PlaintextRunRoom room;
  // The room of a whole run, which no later run of these blobs outgrows.
  const uint64_t whole_run = std::min<uint64_t>(c.items, tavrel::kDecryptRunItems) * c.plaintext_bytes + 1;
  const uint8_t* bytes_after_first = nullptr;
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(Opened(views, &room), plaintexts) << "call " << call;
    ASSERT_GE(room.team(), 1u);
    uint64_t kept = 0;
    for (size_t w = 0; w < room.team(); ++w) {
      EXPECT_TRUE(WipedAtItsStart(room, w, c.plaintext_bytes)) << "call " << call << ", worker " << w;
      kept += room.worker(w).size;
    }
    EXPECT_EQ(kept != 0, c.kept) << "call " << call;
    EXPECT_EQ(room.bytes(), kept);
    // A call like one before writes into the bytes that one left.
    if (bytes_after_first != nullptr) {
      EXPECT_EQ(room.worker(0).bytes.get(), bytes_after_first) << "call " << call;
    }
    if (call == 0 && room.worker(0).size >= whole_run) bytes_after_first = room.worker(0).bytes.get();
  }
  EXPECT_EQ(Opened(views, nullptr), plaintexts);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlaintextRunRoomTest,
    ::testing::Values(RoomCase{"OneShortRun", 5, 130, true}, RoomCase{"ManyRuns", 1000, 170, true},
                      RoomCase{"EmptyPlaintexts", 70, 0, true},
                      // One run of 64 plaintexts of 20,000 bytes: more than the kept bound.
                      RoomCase{"PastTheBound", 64, 20000, false}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plaintext_run_room_test
