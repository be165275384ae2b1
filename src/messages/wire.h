// Conversions of single values between their in-memory and wire forms, shared by every API
// message (and usable by handlers that fill wire messages directly).
//
// - Points in time are nanoseconds since the Unix epoch (UTC); on the wire a Timestamp. An absent
//   timestamp reads as the epoch; one outside the representable range (about 1678 to 2262) is
//   clamped to its end.
// - Spans of time are nanoseconds; on the wire a Duration (seconds and nanoseconds, both with
//   the sign of the span).
// - Identities travel as text: the zero identity as "", any other as "h1:...".
// - Key types travel as text: 0 as "", then "AES256", "ChaCha20", else "!INVALID:<code>".
// - Version numbers and lengths are signed in memory and unsigned 32-bit on the wire.
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/key_type.h"
#include "mtls/identity.h"

namespace google::protobuf {
class Timestamp;
class Duration;
}  // namespace google::protobuf

namespace kyrix::messages {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

void TimeToPB(Time t, google::protobuf::Timestamp* out);
Time TimeFromPB(const google::protobuf::Timestamp& ts);

void DurationToPB(std::chrono::nanoseconds d, google::protobuf::Duration* out);
std::chrono::nanoseconds DurationFromPB(const google::protobuf::Duration& d);

// The identity's text form; "" for the zero identity.
std::string IdentityText(const mtls::Identity& id);
// "" gives the zero identity; any other text must parse (the parser's error is returned).
Result<mtls::Identity> ParseIdentityText(std::string_view text);

// The key type's text form; "" for 0.
std::string KeyTypeText(crypto::SecretKeyType t);
// Exact, case-sensitive: "" gives 0, "AES256" 1, "ChaCha20" 2; anything else fails with
// "kms: key type '<text>' is not supported".
Result<crypto::SecretKeyType> ParseKeyTypeText(std::string_view text);
// As ParseKeyTypeText, but the empty text fails too (for types reported by a server).
Result<crypto::SecretKeyType> ParseKeyTypeTextStrict(std::string_view text);

// A version number or length for the wire: negative gives 0, and values beyond the wire range
// give its maximum (so an absurd version never aliases a real one).
uint32_t ClampUint32(int64_t v);

}  // namespace kyrix::messages
