/*
 * Builds, loads and installs X.509 certificates with OpenSSL. CreateCertificate fills a version 3
 * certificate from a CertificateTemplate (serial, a subject that is also the issuer name,
 * validity, key usages, basic constraints, key identifiers and alternative names) and signs it
 * with the signer key; ProfileTemplate supplies the template for each profile. GenerateCertificate
 * runs a template through CreateCertificate, encodes it as PEM and parses it back with
 * X509KeyPair, so generated and loaded certificates reach a TLSCertificate the same way.
 * UseCertificate then installs leaf, key and intermediates into an SSL_CTX or a single SSL.
 */
#include "mtls/certificate.h"

#include <ctime>

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "mtls/ossl.h"
#include "mtls/x509_create.h"

namespace kyrix::mtls {

namespace {

using std::chrono::days;

// Takes over the one reference the caller holds; X509_free runs when the last shared copy is gone.
std::shared_ptr<X509> shareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

std::string_view commonNamePrefix(CertificateProfile p) {
  return p == CertificateProfile::IdentityCommand ? "kyrix-identity: " : "";
}

Error setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  // to_time_t drops sub-second precision, which X.509 times cannot carry anyway.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // UTCTime up to 2049, GeneralizedTime after, as X.509 requires.
  if (ASN1_TIME_set(field, secs) == nullptr) {
    return ossl::LastError("invalid certificate validity");
  }
  return {};
}

// Bit i of `usage` becomes named bit i of the KeyUsage bit string, for the nine bits RFC 5280
// defines: 0b101 sets bits 0 and 2 (digitalSignature and keyEncipherment). The extension is marked
// critical.
Error addKeyUsage(X509* x, uint32_t usage) {
  ossl::ASN1BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return ossl::LastError("failed to encode key usage");
  for (int bit = 0; bit < 9; ++bit) {
    if ((usage & (1u << bit)) && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) {
      return ossl::LastError("failed to encode key usage");
    }
  }
  if (X509_add1_ext_i2d(x, NID_key_usage, bits.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return ossl::LastError("failed to add key usage");
  }
  return {};
}

// Any value other than ServerAuth is encoded as clientAuth; the extension is added non-critical.
Error addExtKeyUsage(X509* x, const std::vector<ExtKeyUsage>& usages) {
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype([](EXTENDED_KEY_USAGE* s) {
                    sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free);
                  })>
      eku(sk_ASN1_OBJECT_new_null());
  if (!eku) return ossl::LastError("failed to encode extended key usage");
  for (ExtKeyUsage u : usages) {
    int nid = u == ExtKeyUsage::ServerAuth ? NID_server_auth : NID_client_auth;
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (obj == nullptr || sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) {
      return ossl::LastError("failed to encode extended key usage");
    }
  }
  if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return ossl::LastError("failed to add extended key usage");
  }
  return {};
}

Error addBasicConstraints(X509* x, bool isCA) {
  ossl::BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return ossl::LastError("failed to encode basic constraints");
  // OpenSSL represents an ASN.1 BOOLEAN true as 0xff; no path length is set, and the extension is
  // critical.
  bc->ca = isCA ? 0xff : 0;
  if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return ossl::LastError("failed to add basic constraints");
  }
  return {};
}

// The key identifier of RFC 5280's first method: SHA-1 over the subjectPublicKey bits.
Result<ossl::ASN1OctetStringPtr> keyIdentifier(EVP_PKEY* key) {
  X509_PUBKEY* raw = nullptr;
  // X509_PUBKEY_set builds the SubjectPublicKeyInfo so that X509_PUBKEY_get0_param can hand back
  // just the key's bit string, which is what gets hashed.
  if (X509_PUBKEY_set(&raw, key) != 1) return Fail(ossl::LastError("failed to encode public key"));
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> pub(raw, X509_PUBKEY_free);
  const unsigned char* bits = nullptr;
  int len = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub.get()) != 1 ||
      EVP_Digest(bits, static_cast<size_t>(len), md, &mdLen, EVP_sha1(), nullptr) != 1) {
    return Fail(ossl::LastError("failed to compute key identifier"));
  }
  ossl::ASN1OctetStringPtr id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), md, static_cast<int>(mdLen)) != 1) {
    return Fail(ossl::LastError("failed to compute key identifier"));
  }
  return id;
}

// Key identifiers let a verifier tell apart issuers that share a subject: self-signed node
// certificates are typically all "localhost", and without identifiers a trust pool holding
// several of them verifies only the first.
Error addKeyIdentifiers(X509* x, EVP_PKEY* subjectKey, EVP_PKEY* signer) {
  // The subject identifier comes from the certified key and the authority identifier from the
  // signer, so a self-signed certificate carries the same value in both.
  auto subjectId = keyIdentifier(subjectKey);
  if (!subjectId) return subjectId.error();
  if (X509_add1_ext_i2d(x, NID_subject_key_identifier, subjectId->get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    return ossl::LastError("failed to add subject key identifier");
  }
  auto signerId = keyIdentifier(signer);
  if (!signerId) return signerId.error();
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(AUTHORITY_KEYID_new(),
                                                                         AUTHORITY_KEYID_free);
  if (!akid) return ossl::LastError("failed to encode authority key identifier");
  // Ownership of the identifier moves into akid, so freeing akid frees it exactly once.
  akid->keyid = signerId->release();
  if (X509_add1_ext_i2d(x, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return ossl::LastError("failed to add authority key identifier");
  }
  return {};
}

// Rejects empty names and any byte that is a control character, a space, DEL or non-ASCII; no
// further syntax is checked, so "*.example" passes.
bool validDNSName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Names are built as structures, never from configuration strings, so that no name can smuggle
// in further entries.
Error addSubjectAltNames(X509* x, const CertificateTemplate& t, bool critical) {
  ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return ossl::LastError("failed to encode subject alternative names");
  // Takes ownership of `value`: freed here if no GENERAL_NAME can be made, owned by gn once set
  // and freed with it if the push fails, owned by `names` after a successful push.
  auto push = [&](int type, ASN1_STRING* value) -> Error {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_STRING_free(value);
      return ossl::LastError("failed to encode subject alternative names");
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return ossl::LastError("failed to encode subject alternative names");
    }
    return {};
  };
  for (const auto& dns : t.DNSNames) {
    if (!validDNSName(dns)) return Errorf("mtls: invalid DNS name '{}'", dns);
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return ossl::LastError("failed to encode DNS name");
    }
    if (Error err = push(GEN_DNS, s)) return err;
  }
  for (const auto& ip : t.IPAddresses) {
    // a2i_IPADDRESS accepts IPv4 or IPv6 text and yields 4 or 16 bytes; the error queue is cleared
    // so its entries do not attach to a later, unrelated error.
    ASN1_OCTET_STRING* addr = a2i_IPADDRESS(ip.c_str());
    if (addr == nullptr) {
      ossl::ClearErrors();
      return Errorf("mtls: invalid IP address '{}'", ip);
    }
    if (Error err = push(GEN_IPADD, addr)) return err;
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), critical ? 1 : 0,
                        X509V3_ADD_DEFAULT) != 1) {
    return ossl::LastError("failed to add subject alternative names");
  }
  return {};
}

// ECDSA signs with the hash that matches the curve size; other key types use SHA-256.
const EVP_MD* signatureHash(const EVP_PKEY* signer) {
  if (EVP_PKEY_get_base_id(signer) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(signer);
    // Example: P-256 signs with SHA-256, P-384 with SHA-384 and P-521 with SHA-512.
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

}  // namespace

// Writes the certificate into a memory BIO and returns the BIO's text.
Result<std::string> CertificatePEMOf(X509* x) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) {
    return Fail(ossl::LastError("failed to encode certificate"));
  }
  return ossl::BIOText(bio.get());
}

namespace {

// Decodes DER of any key type as a key pair; the decoder advances its own copies of `der` and
// `len`. On failure a partly set pkey is freed.
Result<ossl::PKeyPtr> decodePrivateKey(const unsigned char* der, size_t len) {
  EVP_PKEY* pkey = nullptr;
  // No passphrase callback: an encrypted PKCS #8 key fails instead of prompting.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr),
      OSSL_DECODER_CTX_free);
  if (!dctx || OSSL_DECODER_from_data(dctx.get(), &der, &len) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return Fail(ossl::LastError("failed to parse private key"));
  }
  return ossl::PKeyPtr(pkey);
}

}  // namespace

Result<ossl::X509Ptr> CreateCertificate(const CertificateTemplate& t, EVP_PKEY* subjectKey,
                                        EVP_PKEY* signer) {
  // The serial bytes are read as an unsigned big-endian number, so an empty serial cannot form one
  // and is refused.
  if (t.SerialNumber.empty()) {
    return Fail(Error::New("mtls: certificate template has no serial number"));
  }
  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return Fail(ossl::LastError("failed to create certificate"));
  }
  ossl::BNPtr serial(
      BN_bin2bn(t.SerialNumber.data(), static_cast<int>(t.SerialNumber.size()), nullptr));
  ossl::ASN1IntegerPtr serialInt(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
  if (!serialInt || X509_set_serialNumber(x.get(), serialInt.get()) != 1) {
    return Fail(ossl::LastError("failed to set serial number"));
  }

  ossl::X509NamePtr name(X509_NAME_new());
  if (!name) return Fail(ossl::LastError("failed to create subject"));
  // An empty common name leaves the subject an empty name, which makes the alternative names
  // critical below.
  if (!t.CommonName.empty() &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(t.CommonName.data()),
                                 static_cast<int>(t.CommonName.size()), -1, 0) != 1) {
    return Fail(ossl::LastError("invalid subject common name"));
  }
  // The issuer name is always the subject name; the signer key only shows in the authority key
  // identifier and the signature.
  if (X509_set_subject_name(x.get(), name.get()) != 1 ||
      X509_set_issuer_name(x.get(), name.get()) != 1) {
    return Fail(ossl::LastError("failed to set subject"));
  }
  if (Error err = setTime(X509_getm_notBefore(x.get()), t.NotBefore)) return Fail(err);
  if (Error err = setTime(X509_getm_notAfter(x.get()), t.NotAfter)) return Fail(err);
  if (X509_set_pubkey(x.get(), subjectKey) != 1) {
    return Fail(ossl::LastError("failed to set public key"));
  }

  // A zero usage mask or an empty list means the extension is left out.
  if (t.KeyUsage != 0) {
    if (Error err = addKeyUsage(x.get(), t.KeyUsage)) return Fail(err);
  }
  if (!t.ExtKeyUsages.empty()) {
    if (Error err = addExtKeyUsage(x.get(), t.ExtKeyUsages)) return Fail(err);
  }
  if (t.BasicConstraintsValid) {
    if (Error err = addBasicConstraints(x.get(), t.IsCA)) return Fail(err);
  }
  if (Error err = addKeyIdentifiers(x.get(), subjectKey, signer)) return Fail(err);
  if (!t.DNSNames.empty() || !t.IPAddresses.empty()) {
    // Without a subject the alternative names are the only names, which makes them critical.
    if (Error err = addSubjectAltNames(x.get(), t, t.CommonName.empty())) return Fail(err);
  }

  // X509_sign returns the signature length, so any value <= 0 is a failure.
  if (X509_sign(x.get(), signer, signatureHash(signer)) <= 0) {
    return Fail(ossl::LastError("failed to sign certificate"));
  }
  return x;
}

// 16 random bytes read as an unsigned number give a positive serial of at most 128 bits.
Result<std::vector<uint8_t>> RandomSerialNumber() {
  std::vector<uint8_t> serial(16);
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return Fail(ossl::LastError("failed to generate serial number"));
  }
  return serial;
}

// Validity starts now: Client certificates last 90 days, Node ones 1825 days and IdentityCommand
// ones 365 days. Only Node certificates can authenticate servers; every profile gets digital
// signature key usage and basic constraints marking it as no CA, and no alternative names are set.
Result<CertificateTemplate> ProfileTemplate(CertificateProfile profile, const Identity& id) {
  auto serial = RandomSerialNumber();
  if (!serial) return Fail(serial.error());
  CertificateTemplate t;
  t.SerialNumber = std::move(*serial);
  t.CommonName = std::string(commonNamePrefix(profile)) + id.String();
  auto now = std::chrono::system_clock::now();
  t.NotBefore = now;
  switch (profile) {
    case CertificateProfile::Client:
      t.NotAfter = now + days(90);
      t.ExtKeyUsages = {ExtKeyUsage::ClientAuth};
      break;
    case CertificateProfile::Node:
      t.NotAfter = now + days(1825);
      t.ExtKeyUsages = {ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth};
      break;
    case CertificateProfile::IdentityCommand:
      t.NotAfter = now + days(365);
      t.ExtKeyUsages = {ExtKeyUsage::ClientAuth};
      break;
  }
  t.KeyUsage = KeyUsageDigitalSignature;
  t.BasicConstraintsValid = true;
  t.IsCA = false;
  return t;
}

// Every CERTIFICATE block is parsed in order, other blocks are skipped and any unparsable
// certificate fails the whole call; the first becomes the leaf and the rest the intermediates.
Result<TLSCertificate> X509KeyPair(std::string_view certPEM, const SecretText& keyPEM) {
  TLSCertificate out;
  {
    ossl::BIOPtr bio = ossl::MemBIO(certPEM);
    if (!bio) return Fail(Error::New("mtls: certificate PEM too large"));
    ossl::PemBlock block;
    while (ossl::NextPemBlock(bio.get(), &block)) {
      if (block.Type() != "CERTIFICATE") continue;
      const unsigned char* p = block.data;
      X509* x = d2i_X509(nullptr, &p, block.len);
      if (x == nullptr) return Fail(ossl::LastError("failed to parse certificate"));
      out.Chain.push_back(shareX509(x));
    }
  }
  if (out.Chain.empty()) return Fail(Error::New("mtls: no certificate found in certificate PEM"));

  ossl::PKeyPtr key;
  {
    ossl::BIOPtr bio = ossl::MemBIO(keyPEM.View());
    if (!bio) return Fail(Error::New("mtls: private key PEM too large"));
    ossl::PemBlock block;
    while (ossl::NextPemBlock(bio.get(), &block)) {
      std::string_view type = block.Type();
      // Only the first block typed "PRIVATE KEY" or ending in " PRIVATE KEY", such as "EC PRIVATE
      // KEY", is decoded; later key blocks are ignored.
      if (type != "PRIVATE KEY" && !type.ends_with(" PRIVATE KEY")) continue;
      auto decoded = decodePrivateKey(block.data, static_cast<size_t>(block.len));
      if (!decoded) return Fail(decoded.error());
      key = std::move(*decoded);
      break;
    }
  }
  if (!key) return Fail(Error::New("mtls: no private key found in private key PEM"));
  // Compares the leaf's public key with the private key; the error queue is cleared so this
  // message stands alone.
  if (X509_check_private_key(out.Chain.front().get(), key.get()) != 1) {
    ossl::ClearErrors();
    return Fail(Error::New("mtls: private key does not match public key"));
  }
  // The key leaves the unique owner for a shared one with the same free function, since copies of
  // the TLSCertificate share it.
  out.Key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  out.Leaf = out.Chain.front();
  out.CertificatePEM = std::string(certPEM);
  out.KeyPEM = keyPEM;
  return out;
}

// Without a template the Client profile is used. The key's public half is certified and its
// private half signs, so the result is self-signed; the PEM round trip through X509KeyPair also
// checks that leaf and key match.
Result<TLSCertificate> GenerateCertificate(const PrivateKey& key, const CertificateTemplate* tmpl) {
  CertificateTemplate profile;
  if (tmpl == nullptr) {
    auto t = ProfileTemplate(CertificateProfile::Client, key.Identity());
    if (!t) return Fail(t.error());
    profile = std::move(*t);
    tmpl = &profile;
  }
  auto pub = key.Public();
  if (!pub) return Fail(pub.error());
  auto priv = key.Private();
  if (!priv) return Fail(priv.error());
  auto x = CreateCertificate(*tmpl, pub->get(), priv->get());
  if (!x) return Fail(x.error());
  auto certPEM = CertificatePEMOf(x->get());
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = MarshalPKCS8PEM(key);
  if (!keyPEM) return Fail(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

Result<TLSCertificate> GenerateProfileCertificate(const PrivateKey& key,
                                                  CertificateProfile profile) {
  auto t = ProfileTemplate(profile, key.Identity());
  if (!t) return Fail(t.error());
  return GenerateCertificate(key, &*t);
}

namespace {

struct X509StackFree {
  void operator()(STACK_OF(X509) * sk) const noexcept { sk_X509_free(sk); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The intermediates as a stack borrowing the chain's references; OpenSSL takes its own.
X509Stack intermediates(const TLSCertificate& cert) {
  X509Stack sk(sk_X509_new_null());
  if (!sk) return sk;
  // Index 0 is the leaf, so intermediates start at 1. sk_X509_free frees only the stack, not the
  // certificates, which is why borrowing the chain's references works.
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    if (sk_X509_push(sk.get(), cert.Chain[i].get()) <= 0) {
      sk.reset();
      return sk;
    }
  }
  return sk;
}

}  // namespace

// A certificate without a key is refused before anything is installed; the final argument 1 lets
// the new certificate replace one already set for the same key type.
Error UseCertificate(SSL_CTX* ctx, const TLSCertificate& cert) {
  if (cert.Empty() || !cert.Key) return Error::New("mtls: empty TLS certificate");
  auto chain = intermediates(cert);
  if (!chain) return ossl::LastError("failed to install certificate");
  if (SSL_CTX_use_cert_and_key(ctx, cert.Leaf.get(), cert.Key.get(), chain.get(), 1) != 1) {
    return ossl::LastError("failed to install certificate");
  }
  return {};
}

// The same installation for a single connection, leaving the context's certificate untouched.
Error UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  if (cert.Empty() || !cert.Key) return Error::New("mtls: empty TLS certificate");
  auto chain = intermediates(cert);
  if (!chain) return ossl::LastError("failed to install certificate");
  if (SSL_use_cert_and_key(ssl, cert.Leaf.get(), cert.Key.get(), chain.get(), 1) != 1) {
    return ossl::LastError("failed to install certificate");
  }
  return {};
}

}  // namespace kyrix::mtls
