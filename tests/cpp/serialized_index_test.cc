/*
 * Checks that SerializeIndex and DeserializeIndex carry an index name, an IVF-flat config, the
 * quantizer's codebooks and the trained flag through a FlatBuffers buffer, and that the reader
 * turns bad input into std::invalid_argument. Round trips go through the real writer. Build makes
 * buffers straight from the generated schema builders, so tests can write what the writer never
 * would: missing fields, lowercase enum strings, codebooks whose shape disagrees with the config.
 * ExpectInvalid compares the exact message. The last test truncates and bit-flips a good buffer:
 * each result must be a refusal or a consistent read.
 */
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "core/serialized_index.h"
#include "schemas/serialized_index_generated.h"

namespace tavrel {
namespace serialized_index_test {

namespace sc = ::tavrel::schema;

// Fills the n * cols floats with i * 0.5, so every value differs and a misplaced float shows up in
// the round trip. For n 4 and cols 8 that is 32 values, 0.0 to 15.5, and the matrix reads back as
// 4 rows of 8.
Codebook MakeCodebook(int32_t n, uint64_t cols) {
  Codebook codebook;
  codebook.n_centroids = n;
  std::vector<float> values(n * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  codebook.centroids = Matrix<float>(std::move(values), cols);
  return codebook;
}

// FAIL() records the failure and returns, so a buffer that reads back is caught without throwing.
// The message must match exactly, so rewording a reader error breaks these tests. Any other
// exception type escapes and errors the test.
void ExpectInvalid(const std::vector<uint8_t>& bytes, const std::string& message) {
  try {
    DeserializeIndex(bytes);
    FAIL() << "expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(SerializedIndexTest, UntrainedRoundTripAndDeterministicBytes) {
  IndexIVFFlat config(8, 4, DistanceMetric::SquaredEuclidean);
  Quantizer empty;
  auto bytes = SerializeIndex("docs", config, empty, false);
  // Two writes of the same input must give the same bytes.
  EXPECT_EQ(bytes, SerializeIndex("docs", config, empty, false));

  auto root = sc::GetSerializedIndex(bytes.data());
  // FlatBuffers leaves out a scalar equal to its default, so a false trained flag has no vtable
  // entry.
  EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(root)->CheckField(sc::SerializedIndex::VT_IS_TRAINED)) << "false is not written";
  // The empty codebook vectors and the empty model string are written, not left out; a buffer
  // missing either is refused (see "no model" and "no secondary").
  ASSERT_NE(root->quantizer()->coarse_codebooks(), nullptr);
  ASSERT_NE(root->quantizer()->secondary_codebooks(), nullptr);
  ASSERT_NE(root->config()->embedding_model(), nullptr) << "engaged empty model is written";

  SerializedIndexContents read = DeserializeIndex(bytes);
  EXPECT_EQ(read.index_name, "docs");
  EXPECT_FALSE(read.is_trained);
  EXPECT_EQ(read.config->Dimension(), 8u);
  EXPECT_EQ(read.config->NLists(), 4u);
  EXPECT_EQ(read.config->metric, DistanceMetric::SquaredEuclidean);
  ASSERT_TRUE(read.config->embedding_model.has_value());
  // The model reads back engaged and empty, not nullopt.
  EXPECT_EQ(*read.config->embedding_model, "");
  EXPECT_TRUE(read.quantizer.coarse_codebooks.empty());
  EXPECT_TRUE(read.quantizer.secondary_codebooks.empty());
}

TEST(SerializedIndexTest, TrainedRoundTrip) {
  IndexIVFFlat config(8, 4, DistanceMetric::Cosine, std::string("mini-model"));
  Quantizer quantizer;
  quantizer.coarse_codebooks.push_back(MakeCodebook(4, 8));
  auto bytes = SerializeIndex("trained", config, quantizer, true);

  auto codebook_table = sc::GetSerializedIndex(bytes.data())->quantizer()->coarse_codebooks()->Get(0);
  EXPECT_EQ(codebook_table->n_centroids(), 4);
  EXPECT_EQ(codebook_table->cols(), 8u);
  // The 4 x 8 centroids are stored flat: 32 floats next to n_centroids 4 and cols 8.
  EXPECT_EQ(codebook_table->data()->size(), 32u);

  SerializedIndexContents read = DeserializeIndex(bytes);
  EXPECT_TRUE(read.is_trained);
  EXPECT_EQ(*read.config->embedding_model, "mini-model");
  ASSERT_EQ(read.quantizer.coarse_codebooks.size(), 1u);
  const Matrix<float>& centroids = read.quantizer.coarse_codebooks[0].centroids;
  EXPECT_EQ(centroids.rows, 4u);
  EXPECT_EQ(centroids.cols, 8u);
  // Exact equality holds because the floats come back bit for bit.
  EXPECT_EQ(centroids.data, quantizer.coarse_codebooks[0].centroids.data);
}

TEST(SerializedIndexTest, AbsentModelIsWrittenSoTheBufferReadsBack) {
  // A nullopt model is written as an empty string, so absence does not survive the round trip.
  IndexIVFFlat config(4, 1, DistanceMetric::Euclidean, std::nullopt);
  SerializedIndexContents read = DeserializeIndex(SerializeIndex("n", config, Quantizer{}, false));
  ASSERT_TRUE(read.config->embedding_model.has_value());
  EXPECT_EQ(*read.config->embedding_model, "");
}

TEST(SerializedIndexTest, WriterRefusesUnknownEnums) {
  // The metric and the index type are each cast outside the values the writer knows; both are
  // refused before anything is written. Only the type's message is checked.
  IndexIVFFlat bad_metric(4, 1, static_cast<DistanceMetric>(3));
  EXPECT_THROW(SerializeIndex("n", bad_metric, Quantizer{}, false), std::invalid_argument);
  IndexIVFFlat bad_type(4, 1, DistanceMetric::Cosine);
  bad_type.index_type = static_cast<IndexType>(1);
  try {
    SerializeIndex("n", bad_type, Quantizer{}, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown index type");
  }
}

// Hand-built buffers for the reader's refusals.
struct BufferFields {
  // The defaults make an untrained buffer the reader takes (see
  // EmptyCodebookWithColumnsReadsAsZeroRows). Each case changes only a field or two, so its
  // refusal comes from that change.
  const char* index_type = "IVFFLAT";
  const char* metric = "Cosine";
  bool with_model = true;
  bool with_secondary = true;
  bool trained = false;
  uint32_t dimension = 8;
  uint32_t n_lists = 2;
  std::vector<Codebook> coarse;
  std::vector<std::pair<int32_t, uint32_t>> raw_codebooks;  // (n_centroids, cols) with 10 floats
};

// Strings, vectors and nested tables are made before the table builder that refers to them starts,
// because FlatBufferBuilder cannot build two tables at once. The model string is made even when it
// is not added.
std::vector<uint8_t> Build(const BufferFields& fields) {
  flatbuffers::FlatBufferBuilder b;
  auto type = b.CreateString(fields.index_type);
  auto metric = b.CreateString(fields.metric);
  auto model = b.CreateString("");
  sc::IndexConfigTableBuilder config(b);
  if (fields.with_model) config.add_embedding_model(model);
  config.add_n_lists(fields.n_lists);
  config.add_metric(metric);
  config.add_dimension(fields.dimension);
  config.add_index_type(type);
  auto config_offset = config.Finish();
  std::vector<flatbuffers::Offset<sc::CodebookTable>> coarse;
  for (const Codebook& c : fields.coarse) {
    auto data = b.CreateVector(c.centroids.data);
    coarse.push_back(sc::CreateCodebookTable(b, c.n_centroids, static_cast<uint32_t>(c.centroids.cols), data));
  }
  for (auto [n, cols] : fields.raw_codebooks) {
    // An n_centroids of -1 gets no floats, which gives an empty codebook that still names its
    // columns.
    auto data = b.CreateVector(std::vector<float>(n == -1 ? 0 : 10, 1.0f));
    coarse.push_back(sc::CreateCodebookTable(b, n, cols, data));
  }
  auto coarse_vec = b.CreateVector(coarse);
  auto secondary_vec = b.CreateVector(std::vector<flatbuffers::Offset<sc::CodebookTable>>{});
  sc::QuantizerTableBuilder q(b);
  if (fields.with_secondary) q.add_secondary_codebooks(secondary_vec);
  q.add_coarse_codebooks(coarse_vec);
  auto q_offset = q.Finish();
  auto name = b.CreateString("idx");
  b.Finish(sc::CreateSerializedIndex(b, name, config_offset, q_offset, fields.trained));
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(SerializedIndexTest, ReaderRefusesMalformedBuffers) {
  const std::string invalid = "Could not deserialize index config: buffer is invalid";
  // An empty buffer has its own message; a short buffer and a buffer of junk both get the generic
  // one.
  ExpectInvalid({}, "Could not deserialize index config: buffer is empty");
  ExpectInvalid(std::vector<uint8_t>(11, 0), invalid);
  ExpectInvalid(std::vector<uint8_t>(64, 0xAB), invalid);

  struct Case {
    const char* name;
    BufferFields fields;
    std::string message;
  };
  // Starts from the default fields and applies one change to them.
  auto with = [](auto change) {
    BufferFields fields;
    change(fields);
    return fields;
  };
  // A buffer the verifier passes but whose contents do not fit together is
  // refused as invalid too, whichever check finds it.
  const std::vector<Case> cases = {
      {"no model", with([](BufferFields& s) { s.with_model = false; }), invalid},
      {"no secondary", with([](BufferFields& s) { s.with_secondary = false; }), invalid},
      {"lowercase metric", with([](BufferFields& s) { s.metric = "cosine"; }), invalid},
      {"lowercase type", with([](BufferFields& s) { s.index_type = "ivfflat"; }), invalid},
      {"10 floats by 4", with([](BufferFields& s) { s.raw_codebooks = {{2, 4}}; }),
       invalid},
      {"trained without codebook", with([](BufferFields& s) { s.trained = true; }), invalid},
      {"trained with two codebooks",
       with([](BufferFields& s) {
         s.trained = true;
         // Trained with two coarse codebooks is refused.
         s.coarse = {MakeCodebook(2, 8), MakeCodebook(2, 8)};
       }),
       invalid},
      {"n_centroids differs from rows",
       with([](BufferFields& s) {
         s.trained = true;
         s.coarse = {MakeCodebook(2, 8)};
         // The header says 3 centroids, but the data holds 2 rows of 8.
         s.coarse[0].n_centroids = 3;
       }),
       invalid},
      {"rows differ from n_lists",
       with([](BufferFields& s) {
         s.trained = true;
         s.n_lists = 3;
         // The codebook's 2 rows disagree with the config's 3 lists.
         s.coarse = {MakeCodebook(2, 8)};
       }),
       invalid},
      {"zero lists",
       with([](BufferFields& s) {
         s.trained = true;
         s.n_lists = 0;
         // Zero lists with an empty trained codebook is still refused.
         s.raw_codebooks = {{-1, 8}};
       }),
       invalid},
      {"width differs from dimension",
       with([](BufferFields& s) {
         s.trained = true;
         s.dimension = 4;
         // The codebook is 8 wide, but the config's dimension is 4.
         s.coarse = {MakeCodebook(2, 8)};
       }),
       invalid},
      {"lists above the bound", with([](BufferFields& s) { s.n_lists = (1u << 24) + 1; }),
       invalid},
      {"dimension above the bound", with([](BufferFields& s) { s.dimension = (1u << 20) + 1; }),
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(Build(c.fields), c.message);
  }
}

TEST(SerializedIndexTest, EmptyCodebookWithColumnsReadsAsZeroRows) {
  BufferFields fields;
  // Untrained, an empty data vector with cols 8 is taken as a 0 x 8 matrix.
  fields.raw_codebooks = {{-1, 8}};
  SerializedIndexContents read = DeserializeIndex(Build(fields));
  ASSERT_EQ(read.quantizer.coarse_codebooks.size(), 1u);
  EXPECT_EQ(read.quantizer.coarse_codebooks[0].centroids.rows, 0u);
  EXPECT_EQ(read.quantizer.coarse_codebooks[0].centroids.cols, 8u);
}

TEST(SerializedIndexTest, TruncatedOrFlippedBuffersNeverCrash) {
  IndexIVFFlat config(8, 4, DistanceMetric::Cosine);
  Quantizer quantizer;
  quantizer.coarse_codebooks.push_back(MakeCodebook(4, 8));
  const auto bytes = SerializeIndex("fuzz", config, quantizer, true);
  // Every cut below the full length, down to zero bytes, must be refused as invalid_argument.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + cut);
    EXPECT_THROW(DeserializeIndex(truncated), std::invalid_argument);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Flips the lowest and highest bit of each byte. The reader may refuse the result or read it,
    // but it must not crash.
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> flipped = bytes;
      flipped[i] ^= bit;
      try {
        SerializedIndexContents read = DeserializeIndex(flipped);
        // Whatever reads back must be internally consistent.
        if (read.is_trained) {
          // at(0) throws out_of_range if a trained read has no codebook; that exception is not
          // caught, so it fails the test.
          EXPECT_EQ(read.quantizer.coarse_codebooks.at(0).centroids.rows, read.config->NLists());
        }
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

}  // namespace serialized_index_test
}  // namespace tavrel
