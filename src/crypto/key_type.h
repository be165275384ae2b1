// Cipher and hash codes of symmetric keys, with their text forms.
#pragma once

#include <cstdint>
#include <string>

namespace kyrix::crypto {

// Cipher of a SecretKey. Only AES256 may be used; ChaCha20 is known but refused.
enum class SecretKeyType : uint32_t { AES256 = 1, ChaCha20 = 2 };

// Hash function of an HMACKey.
enum class Hash : uint32_t { SHA256 = 1 };

// "AES256", "ChaCha20", or "!INVALID:<code>".
std::string ToString(SecretKeyType t);
// "SHA256" or "!INVALID:<code>".
std::string ToString(Hash h);

}  // namespace kyrix::crypto
