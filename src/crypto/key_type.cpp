/*
 * Text forms of cipher and hash codes. A code that no enumerator names prints as !INVALID:
 * followed by its number.
 */
#include "crypto/key_type.h"

#include <fmt/format.h>

namespace kyrix::crypto {

std::string ToString(SecretKeyType t) {
  switch (t) {
    case SecretKeyType::AES256:
      return "AES256";
    case SecretKeyType::ChaCha20:
      return "ChaCha20";
  }
  return fmt::format("!INVALID:{}", static_cast<uint32_t>(t));
}

std::string ToString(Hash h) {
  if (h == Hash::SHA256) return "SHA256";
  return fmt::format("!INVALID:{}", static_cast<uint32_t>(h));
}

}  // namespace kyrix::crypto
