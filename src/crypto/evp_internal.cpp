#include "crypto/evp_internal.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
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
  constexpr size_t kNoKey = SIZE_MAX;
  // One context per thread. A call with the same key as the thread's previous call reinitialises
  // it without a key, which keeps the key's inner and outer hash states: message keys derived
  // in a row under one key (a batch) then cost two hash blocks less and no allocation.
  struct Cache {
    MacCtx ctx;
    std::array<uint8_t, kSHA256Size * 2> key{};  // the last key (HMAC block size at most)
    size_t keyLen = kNoKey;
    ~Cache() { OPENSSL_cleanse(key.data(), key.size()); }
  };
  thread_local Cache c;
  if (!c.ctx) {
    // EVP_MAC_CTX_dup only reads its source, so the shared prototype is safe across threads.
    c.ctx.reset(EVP_MAC_CTX_dup(const_cast<EVP_MAC_CTX*>(hmacPrototype())));
    if (!c.ctx) {
      ERR_clear_error();
      return false;
    }
  }
  const bool same = c.keyLen == key.size() && !key.empty() &&
                    CRYPTO_memcmp(c.key.data(), key.data(), key.size()) == 0;
  int ok = same ? EVP_MAC_init(c.ctx.get(), nullptr, 0, nullptr)
                : EVP_MAC_init(c.ctx.get(), key.data(), key.size(), nullptr);
  if (ok != 1) {
    c.keyLen = kNoKey;
    ERR_clear_error();
    return false;
  }
  if (!same) {
    if (!key.empty() && key.size() <= c.key.size()) {
      std::memcpy(c.key.data(), key.data(), key.size());
      c.keyLen = key.size();
    } else {
      c.keyLen = kNoKey;
    }
  }
  for (auto p : parts) {
    if (!p.empty() && EVP_MAC_update(c.ctx.get(), p.data(), p.size()) != 1) {
      c.keyLen = kNoKey;
      ERR_clear_error();
      return false;
    }
  }
  size_t n = 0;
  if (EVP_MAC_final(c.ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    c.keyLen = kNoKey;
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
