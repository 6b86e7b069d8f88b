// One open index: its name, configuration, trained codebooks and storage engine.
#pragma once

#include <memory>
#include <string>

#include "core/index_config.h"
#include "search/codebook.h"

namespace tavrel {

class EncryptedIndex {
 public:
  explicit EncryptedIndex(std::string index_name) : index_name(std::move(index_name)) {}

  std::string IndexName() const { return index_name; }
  bool IsTrained() const { return is_trained; }

  bool use_gpu = false;
  std::string index_name;
  std::unique_ptr<IndexConfig> index_config;
  std::unique_ptr<Quantizer> quantizer = std::make_unique<Quantizer>();
  bool is_trained = false;
};

}  // namespace tavrel
