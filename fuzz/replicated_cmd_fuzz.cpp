// Replicated commands and commit records as a follower decodes them from its leader: the first
// byte chooses the command type (0: a commit record), the rest is the encoding. A command that
// decodes must encode, and its encoding must decode to a command that encodes identically.

#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "commands.pb.h"
#include "db.pb.h"
#include "fuzz_support.h"
#include "kms/cmd.h"
#include "kms/commit.h"
#include "quiet_protobuf.h"

namespace kyrix::fuzz {
namespace {

// Whether two encodings hold equal records. Map fields are written in no fixed order, so the
// bytes of equal records may differ.
template <class C>
bool sameRecordAs(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  typename C::Proto x, y;
  FUZZ_CHECK(x.ParseFromArray(a.data(), static_cast<int>(a.size())) &&
             y.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return google::protobuf::util::MessageDifferencer::Equals(x, y);
}

bool sameRecord(kms::CmdType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  using T = kms::CmdType;
  switch (type) {
    case T::JoinCluster:
      return sameRecordAs<kms::JoinClusterCmd>(a, b);
    case T::LeaveCluster:
      return sameRecordAs<kms::LeaveClusterCmd>(a, b);
    case T::CreateEnclave:
      return sameRecordAs<kms::CreateEnclaveCmd>(a, b);
    case T::DeleteEnclave:
      return sameRecordAs<kms::DeleteEnclaveCmd>(a, b);
    case T::CreateSecretKey:
      return sameRecordAs<kms::CreateSecretKeyCmd>(a, b);
    case T::DeleteSecretKey:
      return sameRecordAs<kms::DeleteSecretKeyCmd>(a, b);
    case T::CreateSecret:
      return sameRecordAs<kms::CreateSecretCmd>(a, b);
    case T::DeleteSecret:
      return sameRecordAs<kms::DeleteSecretCmd>(a, b);
    case T::CreateIdentity:
      return sameRecordAs<kms::CreateIdentityCmd>(a, b);
    case T::DeleteIdentity:
      return sameRecordAs<kms::DeleteIdentityCmd>(a, b);
    case T::CreatePolicy:
      return sameRecordAs<kms::CreatePolicyCmd>(a, b);
    case T::DeletePolicy:
      return sameRecordAs<kms::DeletePolicyCmd>(a, b);
    case T::AssignPolicy:
      return sameRecordAs<kms::AssignPolicyCmd>(a, b);
    case T::RemoveSecret:
      break;
  }
  FUZZ_CHECK(false, "command type %u decoded", static_cast<unsigned>(type));
  return false;
}

void commitRecord(std::span<const uint8_t> data) {
  kms::Commit::Proto wire;
  if (!wire.ParseFromArray(data.data(), static_cast<int>(data.size()))) return;
  kms::Commit first;
  if (first.UnmarshalPB(wire)) return;
  kms::Commit::Proto again;
  Error err = first.MarshalPB(again);
  FUZZ_CHECK(!err, "commit does not encode: %s", err.Message().c_str());
  kms::Commit second;
  FUZZ_CHECK(!second.UnmarshalPB(again));
  FUZZ_CHECK(second == first, "commit changed on a round trip");
  if (first.Cmd.empty()) return;
  // The command a commit carries is what followers decode next.
  (void)kms::DecodeCmd(first.Type, first.Cmd);
}

void command(kms::CmdType type, std::span<const uint8_t> data) {
  auto cmd = kms::DecodeCmd(type, data);
  if (!cmd) return;
  FUZZ_CHECK((*cmd)->Type() == type);
  auto encoded = kms::EncodeCmd(**cmd);
  FUZZ_CHECK(encoded.has_value(), "%s: a decoded command does not encode: %s",
             kms::ToString(type).c_str(), encoded.error().Message().c_str());
  auto again = kms::DecodeCmd(type, *encoded);
  FUZZ_CHECK(again.has_value(), "%s: an encoded command does not decode: %s",
             kms::ToString(type).c_str(), again.error().Message().c_str());
  auto reencoded = kms::EncodeCmd(**again);
  FUZZ_CHECK(reencoded.has_value());
  FUZZ_CHECK(sameRecord(type, *encoded, *reencoded), "%s: command changed on a round trip",
             kms::ToString(type).c_str());
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte() % 16;
  if (which == 0) {
    fuzz::commitRecord(in.Rest());
  } else {
    // 8 (no command) and 15 (outside the catalogue) must be refused.
    fuzz::command(static_cast<kms::CmdType>(which), in.Rest());
  }
  return 0;
}
