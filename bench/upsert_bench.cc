// Native side of the upsert benchmark: EncryptedIndex::Upsert of N items of D
// floats on a fresh in-memory index, with the same ids and metadata texts
// that bench/upsert_bench.py hands over from Python, so the difference
// between the two timings is the time spent in the Python binding.
//   upsert_bench [N] [D] [trials]
// Prints one "key value" line per figure (seconds are the best of the trials).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/client.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

// Best timing of `trials` runs of fn(setup()), in seconds; setup is not timed.
double BestSeconds(int trials, const std::function<std::unique_ptr<EncryptedIndex>()>& setup,
                   const std::function<void(EncryptedIndex&)>& fn) {
  double best = 1e30;
  for (int t = 0; t < trials; ++t) {
    auto index = setup();
    const auto start = Clock::now();
    fn(*index);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t dimension = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const int trials = argc > 3 ? std::atoi(argv[3]) : 3;

  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(n * dimension);
  for (float& value : values) value = uniform(random);
  const Matrix<float> vectors(std::move(values), dimension);
  std::vector<std::string> ids(n);
  std::vector<std::string> metadata(n);
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = "item-" + std::to_string(i);
    // What json.dumps writes for {"group": i % 10, "name": "item-<i>"}.
    metadata[i] = "{\"group\": " + std::to_string(i % 10) + ", \"name\": \"" + ids[i] + "\"}";
  }

  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  Client client(memory, memory, memory, 0, false);
  std::array<uint8_t, 32> key{};
  key.fill(7);
  auto fresh = [&] {
    return client.CreateIndex("bench", key, IndexIVFFlat(dimension, 16, DistanceMetric::Euclidean), 0, nullptr);
  };

  const double plain = BestSeconds(trials, fresh, [&](EncryptedIndex& index) { index.Upsert(vectors, ids, {}, {}); });
  const double with_metadata =
      BestSeconds(trials, fresh, [&](EncryptedIndex& index) { index.Upsert(vectors, ids, {}, metadata); });
  std::printf("items %llu\n", static_cast<unsigned long long>(n));
  std::printf("dimension %llu\n", static_cast<unsigned long long>(dimension));
  std::printf("native_seconds %.6f\n", plain);
  std::printf("native_metadata_seconds %.6f\n", with_metadata);
  return 0;
}
