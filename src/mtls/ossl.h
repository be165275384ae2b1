// Internal to the mtls module: owning handles for OpenSSL objects and conversion of the OpenSSL
// error queue into Error values. Not thread-affine; each handle is owned by one holder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace kyrix::mtls::ossl {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
template <class T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

using BIOPtr = Ptr<BIO, BIO_free_all>;
using BNPtr = Ptr<BIGNUM, BN_clear_free>;
using BNCtxPtr = Ptr<BN_CTX, BN_CTX_free>;
using ECGroupPtr = Ptr<EC_GROUP, EC_GROUP_free>;
using ECPointPtr = Ptr<EC_POINT, EC_POINT_clear_free>;
using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using ParamBldPtr = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using X509Ptr = Ptr<X509, X509_free>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using ASN1IntegerPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using ASN1BitStringPtr = Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using ASN1OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BasicConstraintsPtr = Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using X509StorePtr = Ptr<X509_STORE, X509_STORE_free>;

// Frees an OPENSSL_malloc'd buffer after wiping it.
struct SecureBuf {
  unsigned char* data = nullptr;
  size_t len = 0;
  SecureBuf() = default;
  SecureBuf(const SecureBuf&) = delete;
  SecureBuf& operator=(const SecureBuf&) = delete;
  ~SecureBuf() {
    if (data) OPENSSL_clear_free(data, len);
  }
};

// One PEM block as PEM_read_bio returns it. The data is wiped when freed since it may be a key.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() { reset(); }
  void reset();

  std::string_view Type() const { return name ? name : ""; }
  std::string_view Headers() const { return header ? header : ""; }
  // The value of header `key` (for example "DEK-Info"), or nullopt when absent.
  std::optional<std::string_view> Header(std::string_view key) const;
};

// Reads the next PEM block of bio into *block, skipping text before it. False when no further
// block could be decoded (the OpenSSL error queue is cleared).
bool NextPemBlock(BIO* bio, PemBlock* block);

// A read-only memory BIO over text, or null when it cannot be made. The text must outlive it.
BIOPtr MemBIO(std::string_view text);

// "mtls: <what>: <reason of the most recent OpenSSL error>"; clears the OpenSSL error queue so
// a later failure is not blamed on this one.
Error LastError(std::string_view what);
// Discards pending OpenSSL errors.
void ClearErrors();

// The text of a memory BIO.
std::string BIOText(BIO* bio);

}  // namespace kyrix::mtls::ossl
