#include "mtls/private_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace kyrix::mtls {
namespace {

std::shared_ptr<const PrivateKey> mustParse(std::string_view text) {
  auto key = ParsePrivateKey(text);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().Message());
  return key.value_or(nullptr);
}

const ECDSAPrivateKey& asECDSA(const std::shared_ptr<const PrivateKey>& key) {
  return dynamic_cast<const ECDSAPrivateKey&>(*key);
}

std::string keyText(const std::vector<uint8_t>& scalar) {
  return "k2:" + base64::EncodeURL(scalar);
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// SHA-256 of the DER that OpenSSL itself writes for the public key.
Identity opensslIdentity(EVP_PKEY* pub) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pub, &der);
  EXPECT_GT(n, 0);
  Identity id = Identity::FromSPKI(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return id;
}

TEST(ParsePrivateKey, Errors) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"ed25519", "k1:", "mtls: ed25519 not supported by FIPS module"},
      {"ed25519 with key", "k1:" + std::string(43, 'B'),
       "mtls: ed25519 not supported by FIPS module"},
      {"no colon", "k2", "mtls: invalid private key"},
      {"empty", "", "mtls: invalid private key"},
      {"identity", "h1:" + std::string(43, 'A'), "mtls: invalid private key"},
      {"44 characters", "k2:" + std::string(44, 'A'), "mtls: invalid ECDSA private key length 33"},
      {"42 characters", "k2:" + std::string(42, 'A'), "mtls: invalid ECDSA private key length 31"},
      {"prefix only", "k2:", "mtls: invalid ECDSA private key length 0"},
      {"bad character", "k2:" + std::string(42, 'B') + "+", "illegal base64 data at input byte 42"},
      {"line break", "k2:" + std::string(21, 'B') + "\n" + std::string(20, 'B') + "A",
       "mtls: invalid ECDSA private key length 31"},
      {"scalar zero", "k2:" + std::string(43, 'A'), "mtls: invalid private scalar for curve P-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), c.err);
  }
}

TEST(ParsePrivateKey, LengthSelectsCurve) {
  struct Case {
    std::string text;
    Curve curve;
  } cases[] = {
      // Final characters keep the unused low bits zero, as a canonical encoding must.
      {"k2:" + std::string(42, 'B') + "A", Curve::P256},
      {"k2:" + std::string(64, 'B'), Curve::P384},
      {"k2:A" + std::string(87, 'B'), Curve::P521},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = mustParse(c.text);
    ASSERT_TRUE(key);
    EXPECT_EQ(asECDSA(key).Curve(), c.curve);
    EXPECT_EQ(asECDSA(key).MarshalText(), c.text);
    EXPECT_FALSE(key->Identity().IsZero());
  }
}

TEST(ECDSAPrivateKey, KnownIdentity) {
  // Scalar 1: the public key is the P-256 generator, whose SubjectPublicKeyInfo hash is fixed.
  std::vector<uint8_t> one(32, 0);
  one.back() = 1;
  auto key = mustParse(keyText(one));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Identity().String(), "h1:XNJS-wzokyQ2-vjM0QQJgbie5K1rn-niorfnGqyyfNM");
}

TEST(ECDSAPrivateKey, ScalarRange) {
  // P-256 group order n: valid scalars are 1 .. n-1.
  auto n = fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  auto nMinus1 = n;
  nMinus1.back() -= 1;
  struct Case {
    std::string name;
    std::vector<uint8_t> scalar;
    bool ok;
  } cases[] = {
      {"zero", std::vector<uint8_t>(32, 0), false},
      {"n-1", nMinus1, true},
      {"n", n, false},
      {"all ones", std::vector<uint8_t>(32, 0xff), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(keyText(c.scalar));
    EXPECT_EQ(key.has_value(), c.ok);
  }
}

TEST(ECDSAPrivateKey, GenerateAndRoundTrip) {
  struct Case {
    Curve curve;
    size_t textLen;
    const char* name;
  } cases[] = {{Curve::P256, 46, "P-256"}, {Curve::P384, 67, "P-384"}, {Curve::P521, 91, "P-521"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurveName(c.curve), c.name);
    auto key = GenerateKeyECDSA(c.curve);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->Curve(), c.curve);
    std::string text = key->MarshalText();
    EXPECT_EQ(text.size(), c.textLen);
    EXPECT_EQ(key->String(), text);

    auto parsed = mustParse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Identity(), key->Identity());
    EXPECT_EQ(asECDSA(parsed).MarshalText(), text);

    // The identity is the hash of the same SubjectPublicKeyInfo that OpenSSL encodes.
    auto pub = key->Public();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(opensslIdentity(pub->get()), key->Identity());
    auto viaPublic = PublicKeyIdentity(pub->get());
    ASSERT_TRUE(viaPublic.has_value());
    EXPECT_EQ(*viaPublic, key->Identity());
  }
}

TEST(ECDSAPrivateKey, P521LeadingZeroKept) {
  // The top byte of a P-521 scalar is 0 or 1, so about every other key has a leading zero.
  std::vector<uint8_t> scalar(66, 0x5a);
  scalar[0] = 0;
  scalar[1] = 0;
  std::string text = keyText(scalar);
  auto key = mustParse(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(asECDSA(key).MarshalText(), text);
  EXPECT_EQ(asECDSA(key).MarshalText().size(), 91u);

  bool sawLeadingZero = false;
  for (int i = 0; i < 64 && !sawLeadingZero; ++i) {
    auto gen = GenerateKeyECDSA(Curve::P521);
    ASSERT_TRUE(gen.has_value());
    std::string t = gen->MarshalText();
    ASSERT_EQ(t.size(), 91u);
    auto d = base64::DecodeURL(t.substr(3));
    ASSERT_TRUE(d.has_value());
    sawLeadingZero = (*d)[0] == 0;
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST(ECDSAPrivateKey, RandomSource) {
  auto counter = [](uint8_t seed) {
    return [seed](std::span<uint8_t> out) -> Error {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i);
      return {};
    };
  };
  auto a = GenerateKeyECDSA(Curve::P384, counter(7));
  auto b = GenerateKeyECDSA(Curve::P384, counter(7));
  auto c = GenerateKeyECDSA(Curve::P384, counter(8));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->MarshalText(), b->MarshalText());
  EXPECT_NE(a->MarshalText(), c->MarshalText());

  auto failing = GenerateKeyECDSA(
      Curve::P256, [](std::span<uint8_t>) -> Error { return Error::New("entropy exhausted"); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "entropy exhausted");
}

TEST(ECDSAPrivateKey, UnsupportedCurve) {
  auto key = GenerateKeyECDSA(Curve::P224);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "mtls: curve P-224 is not supported");

  EVP_PKEY* p224 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp224r1");
  ASSERT_NE(p224, nullptr);
  auto id = PublicKeyIdentity(p224);
  EVP_PKEY_free(p224);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "mtls: curve P-224 is not supported");
}

TEST(ECDSAPrivateKey, CopiesAreIndependent) {
  auto key = GenerateKeyECDSA(Curve::P256);
  ASSERT_TRUE(key.has_value());
  auto priv1 = key->Private();
  auto priv2 = key->Private();
  auto pub = key->Public();
  ASSERT_TRUE(priv1 && priv2 && pub);
  EXPECT_NE(priv1->get(), priv2->get());
  EXPECT_EQ(EVP_PKEY_eq(priv1->get(), pub->get()), 1);

  // The public copy holds no private scalar.
  BIGNUM* d = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(pub->get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  BN_free(d);
  ERR_clear_error();

  // The private copy signs what the public copy verifies.
  const unsigned char msg[] = "message";
  std::vector<unsigned char> sig(EVP_PKEY_get_size(priv1->get()));
  size_t sigLen = sig.size();
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, priv1->get()), 1);
  ASSERT_EQ(EVP_DigestSign(sctx, sig.data(), &sigLen, msg, sizeof(msg)), 1);
  EVP_MD_CTX_free(sctx);
  EVP_MD_CTX* vctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(vctx, nullptr, EVP_sha256(), nullptr, pub->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(vctx, sig.data(), sigLen, msg, sizeof(msg)), 1);
  EVP_MD_CTX_free(vctx);
}

TEST(ECDSAPrivateKey, FailedUnmarshalKeepsKey) {
  auto key = GenerateKeyECDSA(Curve::P256);
  ASSERT_TRUE(key.has_value());
  ECDSAPrivateKey k = *key;
  std::string before = k.MarshalText();
  EXPECT_TRUE(k.UnmarshalText("k2:" + std::string(43, 'A')));
  EXPECT_TRUE(k.UnmarshalText("k3:abc"));
  EXPECT_EQ(k.MarshalText(), before);
  EXPECT_EQ(k.Identity(), key->Identity());
}

TEST(ECDSAPrivateKey, Empty) {
  ECDSAPrivateKey k;
  EXPECT_TRUE(k.Empty());
  EXPECT_TRUE(k.Identity().IsZero());
  EXPECT_EQ(k.MarshalText(), "");
  EXPECT_FALSE(k.Private().has_value());
  EXPECT_FALSE(k.Public().has_value());
  EXPECT_EQ(k.UnmarshalText("h1:").Message(), "mtls: invalid ECDSA private key");
}

TEST(MarshalPKCS8PEM, ParsesBackToSameKey) {
  auto key = GenerateKeyECDSA(Curve::P384);
  ASSERT_TRUE(key.has_value());
  auto pem = MarshalPKCS8PEM(*key);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(pem->View().data(), static_cast<int>(pem->View().size()));
  EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(parsed, nullptr);
  auto id = PublicKeyIdentity(parsed);
  EVP_PKEY_free(parsed);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, key->Identity());
}

}  // namespace
}  // namespace kyrix::mtls
