/*
 * Converts single values between memory and wire form. Readers take any wire values and saturate
 * instead of overflowing, and writers split nanoseconds into seconds and nanos. Text forms map the
 * zero value to "" both ways.
 */
#include "messages/wire.h"

#include <limits>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

namespace kyrix::messages {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// seconds * 1e9 + nanos, clamped to the int64 range; inputs come from the wire and may be
// anything.
int64_t saturatingNanos(int64_t seconds, int64_t nanos) {
  int64_t scaled;
  // Example: 10'000'000'000 seconds overflows and clamps to the int64 maximum.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &scaled)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t sum;
  // This overflows only when scaled is already near a limit, and the sign of nanos picks which
  // one.
  if (__builtin_add_overflow(scaled, nanos, &sum)) {
    return nanos < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

}  // namespace

void TimeToPB(Time t, google::protobuf::Timestamp* out) {
  const int64_t ns = t.time_since_epoch().count();
  // Timestamp nanos are always in [0, 1e9), also before the epoch: floor, not truncate.
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  // Example: ns = -1 gives seconds 0 and nanos -1, adjusted to seconds -1 and nanos 999999999.
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

Time TimeFromPB(const google::protobuf::Timestamp& ts) {
  // An absent timestamp reads as 0 and 0, which is the epoch.
  return Time(std::chrono::nanoseconds(saturatingNanos(ts.seconds(), ts.nanos())));
}

void DurationToPB(std::chrono::nanoseconds d, google::protobuf::Duration* out) {
  // Duration parts share the sign, so truncating division is right here: -1.5s gives -1 and
  // -500000000.
  out->set_seconds(d.count() / kNanosPerSecond);
  out->set_nanos(static_cast<int32_t>(d.count() % kNanosPerSecond));
}

std::chrono::nanoseconds DurationFromPB(const google::protobuf::Duration& d) {
  return std::chrono::nanoseconds(saturatingNanos(d.seconds(), d.nanos()));
}

std::string IdentityText(const mtls::Identity& id) {
  if (id.IsZero()) return {};
  return id.String();
}

Result<mtls::Identity> ParseIdentityText(std::string_view text) {
  if (text.empty()) return mtls::Identity();
  return mtls::ParseIdentity(text);
}

std::string KeyTypeText(crypto::SecretKeyType t) {
  // Code 0 has no name and maps to "", which ParseKeyTypeText reads back as 0.
  if (static_cast<uint32_t>(t) == 0) return {};
  return crypto::ToString(t);
}

Result<crypto::SecretKeyType> ParseKeyTypeText(std::string_view text) {
  if (text.empty()) return crypto::SecretKeyType{0};
  return ParseKeyTypeTextStrict(text);
}

Result<crypto::SecretKeyType> ParseKeyTypeTextStrict(std::string_view text) {
  if (text == "AES256") return crypto::SecretKeyType::AES256;
  if (text == "ChaCha20") return crypto::SecretKeyType::ChaCha20;
  return Fail(Errorf("kms: key type '{}' is not supported", text));
}

uint32_t ClampUint32(int64_t v) {
  // Example: -3 gives 0 and 5'000'000'000 gives 4294967295.
  if (v < 0) return 0;
  if (v > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

}  // namespace kyrix::messages
