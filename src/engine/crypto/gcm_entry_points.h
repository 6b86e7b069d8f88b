// AES-256-GCM's own entry points in the crypto library's implementation, for
// the per-record cipher. The library's generic cipher interface looks up the
// IV length, builds parameter lists and walks its control switch on every
// record; calling the implementation's functions leaves a record only its IV,
// data and tag (bench/run.sh crypto).
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

namespace tavrel {

struct GcmEntryPoints {
  void* provider_context;
  OSSL_FUNC_cipher_newctx_fn* newctx;
  OSSL_FUNC_cipher_freectx_fn* freectx;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init;
  OSSL_FUNC_cipher_update_fn* update;
  OSSL_FUNC_cipher_final_fn* final;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params;
};

// AES-256-GCM as fetched once per process; nullptr when no provider has it.
const EVP_CIPHER* Aes256Gcm();

// The entry points of the implementation Aes256Gcm() fetched, looked up once
// per process; nullptr when that implementation does not offer every one of
// them (callers then use the generic interface).
const GcmEntryPoints* Aes256GcmEntryPoints();

}  // namespace tavrel
