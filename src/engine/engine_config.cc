#include "engine/engine_config.h"

#include "schemas/engine_config_generated.h"

namespace tavrel {

std::vector<uint8_t> SerializeEngineParams(const EngineParams& params) {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto extra = builder.CreateString(params.extra_params);
  // The generated create function adds the fields in the order that fixes
  // the stored bytes: 8-byte scalars from the last declared, then the text.
  builder.Finish(schema::CreateEngineConfig(builder, params.tree_depth, params.vocab_size, params.payload_size,
                                            params.item_id_size, extra));
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

bool ParseEngineParams(ByteView bytes, EngineParams* params) {
  if (bytes.data == nullptr) return false;
  flatbuffers::Verifier verifier(bytes.data, bytes.size);
  if (!schema::VerifyEngineConfigBuffer(verifier)) return false;
  const schema::EngineConfig* table = schema::GetEngineConfig(bytes.data);
  params->tree_depth = table->tree_depth();
  params->vocab_size = table->vocab_size();
  params->payload_size = table->payload_size();
  params->item_id_size = table->item_id_size();
  params->extra_params = table->extra_params() == nullptr ? std::string() : std::string(table->extra_params()->c_str());
  return true;
}

}  // namespace tavrel
