#include "engine/crypto/gcm_entry_points.h"

#include <openssl/core.h>
#include <openssl/provider.h>
#include <strings.h>

#include <cstring>
#include <memory>

namespace tavrel {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Whether a provider's colon-separated name list holds `name`.
bool NamesHold(const char* names, const char* name) {
  const size_t size = std::strlen(name);
  for (const char* p = names; p != nullptr && *p != '\0';) {
    const char* end = std::strchr(p, ':');
    const size_t length = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
    if (length == size && strncasecmp(p, name, size) == 0) return true;
    p = end == nullptr ? nullptr : end + 1;
  }
  return false;
}

// Copies the functions out of one dispatch table; false when one is missing.
bool TakeFunctions(const OSSL_DISPATCH* table, GcmEntryPoints& entry) {
  for (; table->function_id != 0; ++table) {
    switch (table->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: entry.newctx = OSSL_FUNC_cipher_newctx(table); break;
      case OSSL_FUNC_CIPHER_FREECTX: entry.freectx = OSSL_FUNC_cipher_freectx(table); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: entry.encrypt_init = OSSL_FUNC_cipher_encrypt_init(table); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: entry.decrypt_init = OSSL_FUNC_cipher_decrypt_init(table); break;
      case OSSL_FUNC_CIPHER_UPDATE: entry.update = OSSL_FUNC_cipher_update(table); break;
      case OSSL_FUNC_CIPHER_FINAL: entry.final = OSSL_FUNC_cipher_final(table); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: entry.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(table); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: entry.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(table); break;
      default: break;
    }
  }
  return entry.newctx != nullptr && entry.freectx != nullptr && entry.encrypt_init != nullptr &&
         entry.decrypt_init != nullptr && entry.update != nullptr && entry.final != nullptr &&
         entry.get_ctx_params != nullptr && entry.set_ctx_params != nullptr;
}

// The provider stays loaded while the fetched cipher holds it, which is for
// the whole process, so the copied functions stay valid.
bool LookUp(GcmEntryPoints& entry) {
  const EVP_CIPHER* cipher = Aes256Gcm();
  const OSSL_PROVIDER* provider = cipher == nullptr ? nullptr : EVP_CIPHER_get0_provider(cipher);
  if (provider == nullptr) return false;
  int no_store = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_store);
  if (algorithms == nullptr) return false;
  bool found = false;
  for (const OSSL_ALGORITHM* a = algorithms; a->algorithm_names != nullptr; ++a) {
    if (NamesHold(a->algorithm_names, "AES-256-GCM")) {
      found = TakeFunctions(a->implementation, entry);
      break;
    }
  }
  OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
  entry.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
  return found;
}

}  // namespace

// Fetched once per process: an implicit fetch on every init looks the
// algorithm up in the provider store each time.
const EVP_CIPHER* Aes256Gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

const GcmEntryPoints* Aes256GcmEntryPoints() {
  static const GcmEntryPoints entry = [] {
    GcmEntryPoints found{};
    return LookUp(found) ? found : GcmEntryPoints{};
  }();
  return entry.newctx != nullptr ? &entry : nullptr;
}

}  // namespace tavrel
