// Batches of command frames as a client reads them (responses) or a peer would send them
// (requests): the first byte chooses the direction, the rest is the batch. Each frame is
// decoded into the message of its command; a decoded value must encode into one frame that
// decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cmds/encoding.h"
#include "fuzz_support.h"
#include "messages/request.h"
#include "messages/response.h"
#include "quiet_protobuf.h"

namespace kyrix::fuzz {
namespace {

namespace m = messages;
using Bytes = std::span<const uint8_t>;

// Decodes the frame at the front of src as a T and checks the round trip; returns the rest, or
// nothing when the frame does not decode.
template <class T>
std::optional<Bytes> decodeAs(Bytes src, cmds::Command cmd) {
  T value;
  auto rest = cmds::Decode(src, cmd, value);
  if (!rest) {
    // The text of a framing error names the offending bytes; it must be printable.
    if (const cmds::DecodeError* d = cmds::DecodeErrorOf(rest.error())) (void)d->Message();
    return std::nullopt;
  }
  FUZZ_CHECK(rest->size() + cmds::kHeaderSize <= src.size());
  FUZZ_CHECK(rest->data() + rest->size() == src.data() + src.size(), "rest is not a suffix");

  std::vector<uint8_t> frame;
  Error err = cmds::Encode(frame, cmd, value);
  FUZZ_CHECK(!err, "%s: decoded value does not encode: %s", cmd.String().c_str(),
             err.Message().c_str());
  T again;
  auto end = cmds::Decode(frame, cmd, again);
  FUZZ_CHECK(end.has_value(), "%s: encoded frame does not decode: %s", cmd.String().c_str(),
             end.error().Message().c_str());
  FUZZ_CHECK(end->empty(), "%s: one value encoded into more than one frame", cmd.String().c_str());
  FUZZ_CHECK(again == value, "%s: value changed on a round trip", cmd.String().c_str());
  return *rest;
}

// A frame that must carry no message.
std::optional<Bytes> decodeEmpty(Bytes src, cmds::Command cmd) {
  auto rest = cmds::DecodePB(src, cmd, nullptr);
  if (!rest) return std::nullopt;
  FUZZ_CHECK(rest->size() + cmds::kHeaderSize == src.size(), "a message-less frame has a payload");
  return *rest;
}

std::optional<Bytes> decodeRequest(Bytes src, cmds::Command cmd) {
  switch (cmd.Code()) {
    case cmds::ClusterAddNode.Code():
      return decodeAs<m::AddClusterNodeRequest>(src, cmd);
    case cmds::ClusterRemoveNode.Code():
      return decodeAs<m::RemoveClusterNodeRequest>(src, cmd);
    case cmds::ClusterStatus.Code():
      return decodeAs<m::ClusterStatusRequest>(src, cmd);
    case cmds::ClusterEdit.Code():
      return decodeAs<m::EditClusterRequest>(src, cmd);
    case cmds::EnclaveCreate.Code():
      return decodeAs<m::CreateEnclaveRequest>(src, cmd);
    case cmds::EnclaveDelete.Code():
      return decodeAs<m::DeleteEnclaveRequest>(src, cmd);
    case cmds::EnclaveStatus.Code():
      return decodeAs<m::EnclaveStatusRequest>(src, cmd);
    case cmds::EnclaveList.Code():
    case cmds::KeyList.Code():
    case cmds::PolicyList.Code():
    case cmds::IdentityList.Code():
      return decodeAs<m::ListRequest>(src, cmd);
    case cmds::KeyCreate.Code():
      return decodeAs<m::CreateKeyRequest>(src, cmd);
    case cmds::KeyDelete.Code():
      return decodeAs<m::DeleteKeyRequest>(src, cmd);
    case cmds::KeyImport.Code():
      return decodeAs<m::ImportKeyRequest>(src, cmd);
    case cmds::KeyStatus.Code():
      return decodeAs<m::KeyStatusRequest>(src, cmd);
    case cmds::KeyEncrypt.Code():
      return decodeAs<m::EncryptRequest>(src, cmd);
    case cmds::KeyDecrypt.Code():
      return decodeAs<m::DecryptRequest>(src, cmd);
    case cmds::KeyGenerate.Code():
      return decodeAs<m::GenerateKeyRequest>(src, cmd);
    case cmds::PolicyCreate.Code():
      return decodeAs<m::CreatePolicyRequest>(src, cmd);
    case cmds::PolicyDelete.Code():
      return decodeAs<m::DeletePolicyRequest>(src, cmd);
    case cmds::PolicyAssign.Code():
      return decodeAs<m::AssignPolicyRequest>(src, cmd);
    case cmds::PolicyGet.Code():
    case cmds::PolicyStatus.Code():
      return decodeAs<m::PolicyRequest>(src, cmd);
    case cmds::IdentityCreate.Code():
      return decodeAs<m::CreateIdentityRequest>(src, cmd);
    case cmds::IdentityDelete.Code():
      return decodeAs<m::DeleteIdentityRequest>(src, cmd);
    case cmds::IdentityStatus.Code():
      return decodeAs<m::IdentityRequest>(src, cmd);
    default:
      return decodeEmpty(src, cmd);
  }
}

std::optional<Bytes> decodeResponse(Bytes src, cmds::Command cmd) {
  switch (cmd.Code()) {
    case cmds::ClusterStatus.Code():
      return decodeAs<m::ClusterStatusResponse>(src, cmd);
    case cmds::EnclaveStatus.Code():
      return decodeAs<m::EnclaveStatusResponse>(src, cmd);
    case cmds::EnclaveList.Code():
      return decodeAs<m::ListEnclavesResponse>(src, cmd);
    case cmds::KeyStatus.Code():
      return decodeAs<m::KeyStatusResponse>(src, cmd);
    case cmds::KeyEncrypt.Code():
      return decodeAs<m::EncryptResponse>(src, cmd);
    case cmds::KeyDecrypt.Code():
      return decodeAs<m::DecryptResponse>(src, cmd);
    case cmds::KeyGenerate.Code():
      return decodeAs<m::GenerateKeyResponse>(src, cmd);
    case cmds::KeyList.Code():
      return decodeAs<m::ListKeysResponse>(src, cmd);
    case cmds::PolicyGet.Code():
      return decodeAs<m::PolicyResponse>(src, cmd);
    case cmds::PolicyStatus.Code():
      return decodeAs<m::PolicyStatusResponse>(src, cmd);
    case cmds::PolicyList.Code():
      return decodeAs<m::ListPoliciesResponse>(src, cmd);
    case cmds::IdentityStatus.Code():
      return decodeAs<m::IdentityResponse>(src, cmd);
    case cmds::IdentityList.Code():
      return decodeAs<m::ListIdentitiesResponse>(src, cmd);
    default:
      return decodeEmpty(src, cmd);
  }
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const bool responses = in.Byte() & 1;
  std::span<const uint8_t> rest = in.Rest();
  while (!rest.empty()) {
    // The expected command is the one the frame names; with fewer than two bytes, any command.
    const cmds::Command cmd(rest.size() >= 2 ? static_cast<uint16_t>(rest[0] << 8 | rest[1]) : 0);
    auto next = responses ? fuzz::decodeResponse(rest, cmd) : fuzz::decodeRequest(rest, cmd);
    if (!next) break;
    rest = *next;
  }
  return 0;
}
