/*
 * Writes an index's name, IVF-flat configuration, codebooks and trained flag into a FlatBuffers
 * buffer, and reads them back. SerializeIndex builds every child (strings, the config table,
 * codebook tables and their vectors, the name) before the table that refers to it, because
 * FlatBuffers cannot create an object while a table is being built. DeserializeIndex first runs
 * the verifier, then checks that every field the readers dereference is present, and then rebuilds
 * the contents. Any std::invalid_argument thrown while rebuilding becomes the single "buffer is
 * invalid" message.
 */
#include "core/serialized_index.h"

#include <stdexcept>

#include "schemas/serialized_index_generated.h"

namespace tavrel {

namespace fb = ::flatbuffers;
namespace sc = ::tavrel::schema;

namespace {

constexpr const char* kBufferEmpty = "Could not deserialize index config: buffer is empty";
constexpr const char* kBufferInvalid = "Could not deserialize index config: buffer is invalid";

// Each centroid vector is created before its table builder starts, for the nesting rule above. The
// offsets come back in input order, so the codebooks keep their order.
std::vector<fb::Offset<sc::CodebookTable>> SerializeCodebooks(fb::FlatBufferBuilder& builder,
                                                              const std::vector<Codebook>& codebooks) {
  std::vector<fb::Offset<sc::CodebookTable>> tables;
  tables.reserve(codebooks.size());
  for (const Codebook& codebook : codebooks) {
    auto data = builder.CreateVector(codebook.centroids.data);
    sc::CodebookTableBuilder table(builder);
    table.add_data(data);
    table.add_cols(static_cast<uint32_t>(codebook.centroids.cols));
    table.add_n_centroids(codebook.n_centroids);
    tables.push_back(table.Finish());
  }
  return tables;
}

// The Matrix constructor throws std::invalid_argument when cols is zero or the data length is not
// a multiple of it. For example, 10 floats with cols 4 throw, and DeserializeIndex reports that as
// "buffer is invalid".
Codebook CodebookFromFlatBuffer(const sc::CodebookTable& table) {
  Codebook codebook;
  codebook.n_centroids = table.n_centroids();
  const uint32_t cols = table.cols();
  const auto* data = table.data();
  std::vector<float> values(data->begin(), data->end());
  codebook.centroids = Matrix<float>(std::move(values), cols);
  return codebook;
}

Quantizer QuantizerFromFlatBuffer(const sc::QuantizerTable& table) {
  Quantizer quantizer;
  for (const auto* codebook : *table.coarse_codebooks()) {
    quantizer.coarse_codebooks.push_back(CodebookFromFlatBuffer(*codebook));
  }
  for (const auto* codebook : *table.secondary_codebooks()) {
    quantizer.secondary_codebooks.push_back(CodebookFromFlatBuffer(*codebook));
  }
  return quantizer;
}

std::unique_ptr<IndexConfig> IndexConfigFromFlatBuffer(const sc::IndexConfigTable& table) {
  // IVFFLAT is the only type accepted, and it is also the only name SerializeIndex writes.
  if (table.index_type()->str() != "IVFFLAT") throw std::invalid_argument("Unknown index type");
  const std::optional<DistanceMetric> metric = MetricFromSerialName(table.metric()->str());
  if (!metric) throw std::invalid_argument("Unknown distance metric");
  // Refused before anything is sized by them.
  CheckSizeBounds(table.n_lists(), table.dimension());
  return std::make_unique<IndexIVFFlat>(table.dimension(), table.n_lists(), *metric,
                                        table.embedding_model()->str());
}

// The check fails on a missing vector or on any codebook without data. An empty vector passes, so
// a buffer that holds no codebooks can still be read.
bool CodebooksPresent(const fb::Vector<fb::Offset<sc::CodebookTable>>* codebooks) {
  if (codebooks == nullptr) return false;
  for (const auto* codebook : *codebooks) {
    if (codebook->data() == nullptr) return false;
  }
  return true;
}

// Covers every pointer that IndexConfigFromFlatBuffer and QuantizerFromFlatBuffer dereference, so
// those readers need no null checks of their own.
bool RequiredFieldsPresent(const sc::SerializedIndex& root) {
  const auto* config = root.config();
  const auto* quantizer = root.quantizer();
  return root.index_name() != nullptr && config != nullptr && quantizer != nullptr &&
         config->index_type() != nullptr && config->metric() != nullptr &&
         config->embedding_model() != nullptr &&
         CodebooksPresent(quantizer->coarse_codebooks()) &&
         CodebooksPresent(quantizer->secondary_codebooks());
}

// A trained index is searched through its coarse codebook, so a buffer that
// claims to be trained must carry a usable one.
void CheckTrainedCodebook(const SerializedIndexContents& contents) {
  const auto& coarse = contents.quantizer.coarse_codebooks;
  if (coarse.size() != 1) {
    throw std::invalid_argument(
        "Could not deserialize index config: a trained index must hold exactly one coarse codebook");
  }
  const Codebook& codebook = coarse.front();
  const uint64_t rows = codebook.centroids.rows;
  // For example, a config of 16 lists and dimension 8 passes only with one coarse codebook of 16
  // rows of 8 floats and n_centroids 16.
  if (codebook.n_centroids < 1 || static_cast<uint64_t>(codebook.n_centroids) != rows ||
      rows != contents.config->NLists()) {
    throw std::invalid_argument(
        "Could not deserialize index config: the coarse codebook does not hold n_lists centroids");
  }
  if (codebook.centroids.cols != contents.config->Dimension()) {
    throw std::invalid_argument(
        "Could not deserialize index config: the centroid width does not match the dimension");
  }
}

}  // namespace

std::vector<uint8_t> SerializeIndex(const std::string& index_name, const IndexConfig& config,
                                    const Quantizer& quantizer, bool is_trained) {
  if (config.index_type != IndexType::IVFFLAT) throw std::invalid_argument("Unknown index type");

  // 1024 is only the starting capacity; the builder grows as the codebooks need.
  fb::FlatBufferBuilder builder(1024);
  auto index_type = builder.CreateString("IVFFLAT");
  const char* metric_name = MetricSerialName(config.metric);
  if (metric_name == nullptr) throw std::invalid_argument("Unknown distance metric");
  auto metric = builder.CreateString(metric_name);
  // An absent model is written as "" so that every buffer written here reads back.
  auto model = builder.CreateString(config.embedding_model.value_or(std::string()));

  sc::IndexConfigTableBuilder config_table(builder);
  config_table.add_embedding_model(model);
  config_table.add_pq_bits(config.PqBits());
  config_table.add_pq_dim(config.PqDim());
  config_table.add_n_lists(static_cast<uint32_t>(config.NLists()));
  config_table.add_metric(metric);
  config_table.add_dimension(static_cast<uint32_t>(config.Dimension()));
  config_table.add_index_type(index_type);
  auto config_offset = config_table.Finish();

  // All codebook tables are finished before CreateVector gathers their offsets, and both vectors
  // are finished before the quantizer table starts.
  auto coarse = SerializeCodebooks(builder, quantizer.coarse_codebooks);
  auto secondary = SerializeCodebooks(builder, quantizer.secondary_codebooks);
  auto coarse_vector = builder.CreateVector(coarse);
  auto secondary_vector = builder.CreateVector(secondary);
  sc::QuantizerTableBuilder quantizer_table(builder);
  quantizer_table.add_secondary_codebooks(secondary_vector);
  quantizer_table.add_coarse_codebooks(coarse_vector);
  auto quantizer_offset = quantizer_table.Finish();

  // The name is created before the root builder starts, for the same nesting rule.
  auto name = builder.CreateString(index_name);
  sc::SerializedIndexBuilder root(builder);
  root.add_quantizer(quantizer_offset);
  root.add_config(config_offset);
  root.add_index_name(name);
  if (is_trained) root.add_is_trained(true);
  builder.Finish(root.Finish());

  const uint8_t* bytes = builder.GetBufferPointer();
  // The bytes are copied out because the builder owns its buffer and releases it when it goes out
  // of scope.
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

SerializedIndexContents DeserializeIndex(const uint8_t* data, size_t size) {
  // An empty buffer gets its own message before the verifier sees it.
  if (size == 0) throw std::invalid_argument(kBufferEmpty);
  fb::Verifier verifier(data, size);
  if (!sc::VerifySerializedIndexBuffer(verifier)) throw std::invalid_argument(kBufferInvalid);
  const sc::SerializedIndex& root = *sc::GetSerializedIndex(data);
  // The verifier checks offsets and bounds so the root can be read within `size`. The readers
  // below also dereference fields without null checks, so those fields must be present.
  if (!RequiredFieldsPresent(root)) throw std::invalid_argument(kBufferInvalid);

  // A buffer the verifier passes may still be inconsistent (an unknown
  // metric, codebook data that are not whole rows, sizes beyond any index):
  // whichever check finds it, the buffer is refused as invalid.
  try {
    SerializedIndexContents contents;
    contents.index_name = root.index_name()->str();
    contents.config = IndexConfigFromFlatBuffer(*root.config());
    contents.quantizer = QuantizerFromFlatBuffer(*root.quantizer());
    contents.is_trained = root.is_trained();
    // The trained check runs last because it reads both the config and the quantizer.
    if (contents.is_trained) CheckTrainedCodebook(contents);
    return contents;
  } catch (const std::invalid_argument&) {
    // The specific message is dropped, so callers see only the two messages the header names.
    // Exceptions of other types pass through unchanged.
    throw std::invalid_argument(kBufferInvalid);
  }
}

}  // namespace tavrel
