/*
 * Creates, parses and exports ECDSA private keys on NIST curves. A big-endian scalar, generated or
 * decoded from "k2:" text, is turned into an OpenSSL key pair by keyFromScalar. Its public half is
 * re-encoded by ecSPKI into a fixed-form SubjectPublicKeyInfo, whose SHA-256 is the key's
 * Identity. That state sits behind a shared pointer, and accessors hand out fresh OpenSSL objects.
 * PublicKeyIdentity runs a public key through the same ecSPKI encoding, so a peer's key and a
 * local key on the same point hash alike.
 */
#include "mtls/private_key.h"

#include <array>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "mtls/ossl.h"

namespace kyrix::mtls {

namespace {

// One row of the curve table, looked up by Curve in infoOf, by NID in ecSPKI and by scalar length
// in UnmarshalText.
struct CurveInfo {
  Curve curve;
  int nid;
  const char* group;  // OpenSSL's group name
  std::string_view name;
  size_t size;                       // scalar and coordinate length in bytes
  std::span<const uint8_t> oid_der;  // DER of the named-curve OID; empty when unsupported
};

constexpr uint8_t kOidP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// id-ecPublicKey, 1.2.840.10045.2.1
constexpr uint8_t kOidECPublicKey[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

// The P-224 row has no OID, so supported() rejects it on every path. infoOf's fallback depends on
// the P-256 row staying at index 1.
constexpr std::array<CurveInfo, 4> kCurves = {{
    {Curve::P224, NID_secp224r1, "secp224r1", "P-224", 28, {}},
    {Curve::P256, NID_X9_62_prime256v1, "prime256v1", "P-256", 32, kOidP256},
    {Curve::P384, NID_secp384r1, "secp384r1", "P-384", 48, kOidP384},
    {Curve::P521, NID_secp521r1, "secp521r1", "P-521", 66, kOidP521},
}};

const CurveInfo& infoOf(Curve c) {
  for (const auto& ci : kCurves) {
    if (ci.curve == c) return ci;
  }
  // A Curve value that has no row falls back to the P-256 row.
  return kCurves[1];
}

bool supported(const CurveInfo& ci) { return !ci.oid_der.empty(); }

Error unsupportedCurve(std::string_view name) {
  return Errorf("mtls: curve {} is not supported", name);
}

// Example: a 32-byte scalar is 43 unpadded characters, and 43 / 4 * 3 + 3 * 6 / 8 = 30 + 2 = 32.
size_t decodedLen(size_t n) { return n / 4 * 3 + (n % 4) * 6 / 8; }

// Wipes a byte vector when it goes out of scope.
struct Wiped {
  std::vector<uint8_t> bytes;
  Wiped() = default;
  explicit Wiped(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  Wiped(Wiped&&) = default;
  Wiped& operator=(Wiped&&) = default;
  // The bytes are cleansed before the vector frees them.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Short form below 0x80, then one or two length bytes. Two bytes cover up to 0xffff, well above
// the 155-byte body of a P-521 key.
void appendDERLength(std::vector<uint8_t>& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else if (len <= 0xff) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }
}

void appendDER(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> body) {
  out.push_back(tag);
  appendDERLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { id-ecPublicKey, namedCurve },
// BIT STRING (0 unused bits) { 04 || X || Y } }.
std::vector<uint8_t> buildSPKI(const CurveInfo& ci, std::span<const uint8_t> x,
                               std::span<const uint8_t> y) {
  // Both OIDs are already DER-encoded, so concatenating them forms the algorithm sequence's
  // contents.
  std::vector<uint8_t> alg(std::begin(kOidECPublicKey), std::end(kOidECPublicKey));
  alg.insert(alg.end(), ci.oid_der.begin(), ci.oid_der.end());
  // The leading 0x00 is the BIT STRING's unused-bits count, and 0x04 marks an uncompressed point.
  std::vector<uint8_t> bits = {0x00, 0x04};
  bits.insert(bits.end(), x.begin(), x.end());
  bits.insert(bits.end(), y.begin(), y.end());
  std::vector<uint8_t> body;
  appendDER(body, 0x30, alg);
  appendDER(body, 0x03, bits);
  std::vector<uint8_t> out;
  // For P-256 the algorithm is 2+19 bytes and the bit string is 2+66, so the body is 89 bytes and
  // the result 91.
  appendDER(out, 0x30, body);
  return out;
}

Result<std::vector<uint8_t>> paddedParam(const EVP_PKEY* key, const char* name, size_t size) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return Fail(ossl::LastError("failed to read ECDSA public key"));
  }
  ossl::BNPtr bn(raw);
  std::vector<uint8_t> out(size);
  // Left-pads the coordinate with zeros to the curve's length. A value longer than size makes
  // BN_bn2binpad return -1, and that is reported as an invalid key.
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(size)) != static_cast<int>(size)) {
    return Fail(Error::New("mtls: invalid ECDSA public key for curve"));
  }
  return out;
}

// The DER SubjectPublicKeyInfo of an ECDSA public key on a supported curve.
Result<std::vector<uint8_t>> ecSPKI(const EVP_PKEY* pub) {
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
    return Fail(Error::New("mtls: not an ECDSA public key"));
  }
  // EVP_PKEY_CTX_new_from_pkey only reads the key; its signature is not const-correct.
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pub), nullptr));
  // The point is validated before any of its coordinates are encoded.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ossl::ClearErrors();
    return Fail(Error::New("mtls: invalid ECDSA public key for curve"));
  }
  char group[80] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &glen) != 1) {
    // A key with explicit curve parameters has no group name and is rejected.
    ossl::ClearErrors();
    return Fail(unsupportedCurve("(explicit parameters)"));
  }
  int nid = OBJ_sn2nid(group);
  // The group name may be an OpenSSL short name such as "prime256v1" or a NIST name such as
  // "P-256", so both lookups are tried.
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  const CurveInfo* ci = nullptr;
  for (const auto& c : kCurves) {
    if (c.nid == nid && supported(c)) ci = &c;
  }
  if (ci == nullptr) {
    // The error names the NIST name when one exists, otherwise the group name as OpenSSL gave it.
    const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid);
    return Fail(unsupportedCurve(nist ? nist : group));
  }
  auto x = paddedParam(pub, OSSL_PKEY_PARAM_EC_PUB_X, ci->size);
  if (!x) return Fail(x.error());
  auto y = paddedParam(pub, OSSL_PKEY_PARAM_EC_PUB_Y, ci->size);
  if (!y) return Fail(y.error());
  return buildSPKI(*ci, *x, *y);
}

}  // namespace

void EVPKeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

// The deleter wipes the string's buffer before deleting it; the const_cast is needed because the
// deleter receives a const pointer.
SecretText::SecretText(std::string text)
    : text_(new std::string(std::move(text)), [](const std::string* s) {
        OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
        delete s;
      }) {}

std::string_view CurveName(Curve c) { return infoOf(c).name; }

struct ECDSAPrivateKey::State {
  mtls::Curve curve = mtls::Curve::P256;
  // Wiped by the destructor; copying is deleted so the scalar exists in one State only.
  std::vector<uint8_t> d;  // the scalar, big-endian, exactly the curve's length
  ossl::PKeyPtr key;
  std::vector<uint8_t> spki;
  mtls::Identity id;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { OPENSSL_cleanse(d.data(), d.size()); }
};

namespace {

// Builds the key pair for scalar d (big-endian, exactly the curve's length).
Result<std::shared_ptr<ECDSAPrivateKey::State>> keyFromScalar(const CurveInfo& ci,
                                                              std::span<const uint8_t> d) {
  ossl::ECGroupPtr group(EC_GROUP_new_by_curve_name(ci.nid));
  ossl::BNCtxPtr bnctx(BN_CTX_secure_new());
  ossl::BNPtr scalar(BN_secure_new());
  if (!group || !bnctx || !scalar) return Fail(ossl::LastError("failed to set up curve"));
  // The flag is set before the scalar is loaded so later arithmetic on it takes the constant-time
  // paths.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  if (!BN_bin2bn(d.data(), static_cast<int>(d.size()), scalar.get())) {
    return Fail(ossl::LastError("failed to read private scalar"));
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A valid scalar lies in [1, n-1]; zero or anything at or above the group order is rejected.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), order) >= 0) {
    return Fail(Errorf("mtls: invalid private scalar for curve {}", ci.name));
  }

  ossl::ECPointPtr point(EC_POINT_new(group.get()));
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnctx.get()) != 1) {
    return Fail(ossl::LastError("failed to compute public key"));
  }
  // The uncompressed point is 0x04 followed by X and Y: 65 bytes for P-256.
  std::vector<uint8_t> pub(1 + 2 * ci.size);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                         pub.size(), bnctx.get()) != pub.size()) {
    return Fail(ossl::LastError("failed to encode public key"));
  }

  ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, ci.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1) {
    return Fail(ossl::LastError("failed to build key parameters"));
  }
  ossl::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(ossl::LastError("failed to build ECDSA key"));
  }
  ossl::PKeyPtr key(raw);

  // The SPKI is taken from the built key rather than from pub, so the identity comes from the same
  // encoding PublicKeyIdentity uses.
  auto spki = ecSPKI(key.get());
  if (!spki) return Fail(spki.error());

  auto st = std::make_shared<ECDSAPrivateKey::State>();
  st->curve = ci.curve;
  st->d.assign(d.begin(), d.end());
  st->key = std::move(key);
  // The identity is hashed before the SPKI vector is moved into the state.
  st->id = Identity::FromSPKI(*spki);
  st->spki = std::move(*spki);
  return st;
}

// FIPS 186-4 B.4.1: a scalar from 64 more random bits than the order has, reduced into
// [1, n-1]; the bias is negligible.
Result<Wiped> scalarFromSource(const CurveInfo& ci, const RandomSource& random) {
  ossl::ECGroupPtr group(EC_GROUP_new_by_curve_name(ci.nid));
  ossl::BNCtxPtr bnctx(BN_CTX_secure_new());
  ossl::BNPtr c(BN_secure_new());
  ossl::BNPtr nMinus1(BN_new());
  ossl::BNPtr d(BN_secure_new());
  if (!group || !bnctx || !c || !nMinus1 || !d) {
    return Fail(ossl::LastError("failed to set up curve"));
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Wiped buf;
  // For P-256 the order has 256 bits, so (256 + 64 + 7) / 8 = 40 random bytes are drawn.
  buf.bytes.resize((static_cast<size_t>(BN_num_bits(order)) + 64 + 7) / 8);
  if (Error err = random(buf.bytes)) return Fail(err);
  BN_set_flags(c.get(), BN_FLG_CONSTTIME);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!BN_bin2bn(buf.bytes.data(), static_cast<int>(buf.bytes.size()), c.get()) ||
      !BN_copy(nMinus1.get(), order) || !BN_sub_word(nMinus1.get(), 1) ||
      !BN_mod(d.get(), c.get(), nMinus1.get(), bnctx.get()) || !BN_add_word(d.get(), 1)) {
    return Fail(ossl::LastError("failed to derive private scalar"));
  }
  Wiped out;
  out.bytes.resize(ci.size);
  // d is below the order, so it fits ci.size bytes, left-padded with zeros.
  if (BN_bn2binpad(d.get(), out.bytes.data(), static_cast<int>(ci.size)) < 0) {
    return Fail(ossl::LastError("failed to encode private scalar"));
  }
  return out;
}

Result<Wiped> scalarFromSystem(const CurveInfo& ci) {
  ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ci.group));
  if (!key) return Fail(ossl::LastError("failed to generate ECDSA key"));
  BIGNUM* raw = BN_secure_new();
  // The secure BIGNUM is passed in already allocated so the private value is written into secure
  // memory. It is freed here on failure because no owner holds it yet.
  if (raw == nullptr || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    BN_clear_free(raw);
    return Fail(ossl::LastError("failed to read generated key"));
  }
  ossl::BNPtr d(raw);
  Wiped out;
  out.bytes.resize(ci.size);
  if (BN_bn2binpad(d.get(), out.bytes.data(), static_cast<int>(ci.size)) < 0) {
    return Fail(ossl::LastError("failed to encode private scalar"));
  }
  return out;
}

}  // namespace

// An empty key gives the zero identity.
mtls::Identity ECDSAPrivateKey::Identity() const { return state_ ? state_->id : mtls::Identity(); }

mtls::Curve ECDSAPrivateKey::Curve() const noexcept {
  return state_ ? state_->curve : mtls::Curve::P256;
}

Result<EVPKey> ECDSAPrivateKey::Private() const {
  if (!state_) return Fail(Error::New("mtls: ECDSA private key is empty"));
  // A duplicate, so the caller owns and frees an OpenSSL key independent of this state.
  EVP_PKEY* copy = EVP_PKEY_dup(state_->key.get());
  if (copy == nullptr) return Fail(ossl::LastError("failed to copy private key"));
  return EVPKey(copy);
}

Result<EVPKey> ECDSAPrivateKey::Public() const {
  if (!state_) return Fail(Error::New("mtls: ECDSA private key is empty"));
  const unsigned char* p = state_->spki.data();
  // Parsed back from the stored SPKI, so the result carries the public half only.
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(state_->spki.size()));
  if (pub == nullptr) return Fail(ossl::LastError("failed to copy public key"));
  return EVPKey(pub);
}

std::string ECDSAPrivateKey::MarshalText() const {
  if (!state_) return {};
  // A P-256 key gives "k2:" plus 43 characters; an empty key gives the empty string.
  return "k2:" + base64::EncodeURL(state_->d);
}

Error ECDSAPrivateKey::UnmarshalText(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 3) != "k2:") {
    return Error::New("mtls: invalid ECDSA private key");
  }
  std::string_view body = text.substr(3);
  // The curve is chosen by scalar length: 43 characters give 32 bytes and P-256, 64 give 48 and
  // P-384, 88 give 66 and P-521.
  size_t want = decodedLen(body.size());
  const CurveInfo* ci = nullptr;
  for (const auto& c : kCurves) {
    if (c.size == want && supported(c)) ci = &c;
  }
  if (ci == nullptr) return Errorf("mtls: invalid ECDSA private key length {}", want);

  // The decoder takes no line breaks; they may come with keys pasted from files.
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto decoded = base64::DecodeURL(clean);
  // The cleaned copy holds the encoded scalar, so it is wiped as soon as decoding is done.
  OPENSSL_cleanse(clean.data(), clean.size());
  if (!decoded) return decoded.error();
  Wiped d{std::move(*decoded)};
  if (d.bytes.size() != ci->size) {
    return Errorf("mtls: invalid ECDSA private key length {}", d.bytes.size());
  }
  auto st = keyFromScalar(*ci, d.bytes);
  if (!st) return st.error();
  // state_ is replaced only after every check has passed, so a failed parse leaves the key
  // unchanged.
  state_ = std::move(*st);
  return {};
}

Result<ECDSAPrivateKey> GenerateKeyECDSA(Curve curve, const RandomSource& random) {
  const CurveInfo& ci = infoOf(curve);
  if (!supported(ci)) return Fail(unsupportedCurve(ci.name));
  // Without a caller-supplied source, OpenSSL's own key generation picks the scalar.
  auto d = random ? scalarFromSource(ci, random) : scalarFromSystem(ci);
  if (!d) return Fail(d.error());
  // Both paths end in keyFromScalar, so a generated key is range-checked and encoded exactly like
  // a parsed one.
  auto st = keyFromScalar(ci, d->bytes);
  if (!st) return Fail(st.error());
  return ECDSAPrivateKey(std::move(*st));
}

Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(std::string_view text) {
  // "k1:" keys are recognised only to give a clearer error than the generic one.
  if (text.size() >= 3 && text.substr(0, 3) == "k1:") {
    return Fail(Error::New("mtls: ed25519 not supported by FIPS module"));
  }
  if (text.size() >= 3 && text.substr(0, 3) == "k2:") {
    ECDSAPrivateKey key;
    if (Error err = key.UnmarshalText(text)) return Fail(err);
    return std::make_shared<const ECDSAPrivateKey>(std::move(key));
  }
  return Fail(Error::New("mtls: invalid private key"));
}

Result<mtls::Identity> PublicKeyIdentity(const EVP_PKEY* pub) {
  auto spki = ecSPKI(pub);
  if (!spki) return Fail(spki.error());
  return Identity::FromSPKI(*spki);
}

Result<SecretText> MarshalPKCS8PEM(const PrivateKey& key) {
  auto priv = key.Private();
  if (!priv) return Fail(priv.error());
  // A secure-heap memory BIO, because the PEM text holds the private key unencrypted.
  ossl::BIOPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), priv->get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return Fail(ossl::LastError("failed to encode private key"));
  }
  // The PEM text is returned inside SecretText, which wipes it when released.
  return SecretText(ossl::BIOText(bio.get()));
}

}  // namespace kyrix::mtls
