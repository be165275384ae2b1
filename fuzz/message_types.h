// The API message types of the messages target, in the order of its selector byte (the seed
// corpus depends on this order: append new types at the end).
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "messages/request.h"
#include "messages/response.h"

namespace kyrix::fuzz {

using MessageTypes = std::tuple<
    messages::ClusterStatusRequest, messages::ListRequest, messages::AddClusterNodeRequest,
    messages::RemoveClusterNodeRequest, messages::EditClusterRequest,
    messages::CreateEnclaveRequest, messages::DeleteEnclaveRequest, messages::EnclaveStatusRequest,
    messages::PolicyRequest, messages::DeletePolicyRequest, messages::CreateKeyRequest,
    messages::ImportKeyRequest, messages::DeleteKeyRequest, messages::KeyStatusRequest,
    messages::EncryptRequest, messages::GenerateKeyRequest, messages::DecryptRequest,
    messages::CreatePolicyRequest, messages::AssignPolicyRequest, messages::CreateIdentityRequest,
    messages::IdentityRequest, messages::DeleteIdentityRequest, messages::VersionResponse,
    messages::ServerStatusResponse, messages::ClusterStatusResponse,
    messages::EnclaveStatusResponse, messages::PolicyStatusResponse, messages::KeyStatusResponse,
    messages::EncryptResponse, messages::DecryptResponse, messages::GenerateKeyResponse,
    messages::PolicyResponse, messages::IdentityResponse, messages::ListEnclavesResponse,
    messages::ListKeysResponse, messages::ListPoliciesResponse, messages::ListIdentitiesResponse,
    messages::ProfileStatusResponse>;

// The selector byte of T.
template <class T, class Tuple = MessageTypes>
struct MessageIndex;
// Only a std::tuple matches this partial specialization, so naming any other second argument
// leaves MessageIndex incomplete and fails to compile.
template <class T, class... Ts>
struct MessageIndex<T, std::tuple<Ts...>> {
  // An immediately invoked constexpr lambda makes value a compile-time constant.
  static constexpr size_t value = [] {
    // One flag per listed type; with MessageTypes, KeyStatusResponse sets only entry 27 of the 38.
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
      // The first match wins, so a type listed twice would get its earlier index.
      if (same[i]) return i;
    }
    // sizeof...(Ts), one past the last index, marks a type that is not in the list.
    return sizeof...(Ts);
  }();
  // A missing type would otherwise give 38 for MessageTypes, which the messages target, taking the
  // selector modulo the type count, reads as type 0.
  static_assert(value < sizeof...(Ts), "not a message type of the target");
};

}  // namespace kyrix::fuzz
