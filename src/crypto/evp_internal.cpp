#include "crypto/evp_internal.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace kyrix::crypto::internal {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC context with SHA-256 already chosen but no key. Each computation duplicates it, which
// skips the per-call digest lookup that setting the parameter would cost.
const EVP_MAC_CTX* hmacPrototype() {
  static EVP_MAC_CTX* proto = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) Panic("crypto: HMAC not available");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      Panic("crypto: HMAC-SHA-256 not available");
    }
    return ctx;
  }();
  return proto;
}

}  // namespace

const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) Panic("crypto: AES-256-GCM not available");
    return c;
  }();
  return cipher;
}

bool HMACSHA256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                std::span<uint8_t, kSHA256Size> out) {
  // EVP_MAC_CTX_dup only reads its source, so the shared prototype is safe across threads.
  MacCtx ctx(EVP_MAC_CTX_dup(const_cast<EVP_MAC_CTX*>(hmacPrototype())));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  for (auto p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void Panic(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kyrix::crypto::internal
