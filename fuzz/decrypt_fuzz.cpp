// Ciphertexts under a fixed key. Input: a mode byte, then associated data and the rest separated
// by kSeparator.
//   mode even: the rest is a ciphertext. Every way of decrypting must agree; a failure is
//              always 400 "invalid ciphertext".
//   mode odd:  the rest is a plaintext. It must encrypt and decrypt to itself, and changing any
//              one byte of the ciphertext (chosen by the mode byte) must make it fail.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secret_key.h"
#include "fuzz_support.h"

namespace kyrix::fuzz {
namespace {

const crypto::SecretKey& key() {
  static const crypto::SecretKey k = [] {
    auto r = crypto::NewSecretKey(crypto::SecretKeyType::AES256, kDecryptKey);
    if (!r) std::abort();
    return *r;
  }();
  return k;
}

void checkInvalid(const Error& err) {
  FUZZ_CHECK(err == crypto::ErrInvalidCiphertext(), "unexpected decryption error: %s",
             err.Message().c_str());
}

void decrypt(std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
  auto plain = key().Decrypt(ciphertext, ad);
  auto moved = key().Decrypt(std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()), ad);
  std::vector<uint8_t> buffer(ciphertext.begin(), ciphertext.end());
  auto length = key().DecryptInPlace(buffer, ad);

  FUZZ_CHECK(plain.has_value() == moved.has_value() && plain.has_value() == length.has_value(),
             "decryption variants disagree");
  if (!plain) {
    checkInvalid(plain.error());
    checkInvalid(moved.error());
    checkInvalid(length.error());
    return;
  }
  FUZZ_CHECK(plain->size() + crypto::SecretKey::kOverhead == ciphertext.size());
  FUZZ_CHECK(*moved == *plain);
  FUZZ_CHECK(*length == plain->size() && std::equal(plain->begin(), plain->end(), buffer.begin()));
}

void encryptDecrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t flip) {
  auto sealed = key().Encrypt(plaintext, ad);
  FUZZ_CHECK(sealed.has_value(), "encryption failed: %s", sealed.error().Message().c_str());
  FUZZ_CHECK(sealed->size() == plaintext.size() + crypto::SecretKey::kOverhead);

  auto opened = key().Decrypt(*sealed, ad);
  FUZZ_CHECK(opened.has_value(), "own ciphertext does not decrypt: %s",
             opened.error().Message().c_str());
  FUZZ_CHECK(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()),
             "plaintext changed on a round trip");

  // The in-place variants agree with the copying ones.
  std::vector<uint8_t> buffer(plaintext.begin(), plaintext.end());
  buffer.resize(plaintext.size() + crypto::SecretKey::kOverhead);
  FUZZ_CHECK(!key().EncryptInPlace(buffer, ad));
  auto length = key().DecryptInPlace(buffer, ad);
  FUZZ_CHECK(length.has_value() && *length == plaintext.size() &&
             std::equal(plaintext.begin(), plaintext.end(), buffer.begin()));

  std::vector<uint8_t> altered = *sealed;
  altered[(flip >> 1) % altered.size()] ^= 0x01;
  auto forged = key().Decrypt(altered, ad);
  FUZZ_CHECK(!forged.has_value(), "an altered ciphertext decrypted");
  checkInvalid(forged.error());
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix::fuzz;
  Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view ad = in.Part(kSeparator);
  if (mode & 1) {
    encryptDecrypt(in.Rest(), Bytes(ad), mode);
  } else {
    decrypt(in.Rest(), Bytes(ad));
  }
  return 0;
}
