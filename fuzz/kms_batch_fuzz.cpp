// Request bodies of the KMS endpoint as the server decodes and authorizes them (decodeCommands),
// on a one-node cluster with a real database. Input: a byte choosing the caller, a byte choosing
// the path and whether the transport holds the body, then the body.
//
// Checked: every refusal carries a status of 400 or 403; an accepted batch has one value per
// command, re-encodes into a body that is accepted again with equal values.

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "api/request.h"
#include "cmds/encoding.h"
#include "crypto/random.h"
#include "fuzz_node.h"
#include "fuzz_support.h"
#include "log/logger.h"
#include "messages/request.h"
#include "mtls/private_key.h"
#include "quiet_protobuf.h"
#include "server/fake_http.h"
#include "server/handler_kms.h"

namespace kyrix::fuzz {
namespace {

namespace m = messages;

// A POST of body to path by caller, with the enclave taken from the path as the handler does
// before it decodes.
struct call : server::testing::FakeCall {
  // The body is copied into the fake call, so the request does not depend on the fuzzer's input
  // buffer staying alive.
  call(std::string path, const mtls::Identity& caller, std::span<const uint8_t> body, bool buffered)
      : FakeCall(std::move(path), caller, {body.begin(), body.end()}, buffered) {
    constexpr std::string_view prefix = "/v1/kms/";
    // "/v1/kms/e" gives enclave "e" and "/v1/kms/" gives an empty one; "/v1/kms" does not match
    // the prefix and leaves the enclave unset.
    if (Request.Path.starts_with(prefix)) Request.Enclave = Request.Path.substr(prefix.size());
  }
};

// Fills every byte with seed, so seeds 1 to 5 give five distinct identities.
mtls::Identity identityOf(uint8_t seed) {
  std::array<uint8_t, mtls::Identity::kSize> b{};
  b.fill(seed);
  return mtls::Identity(b);
}

// The node every input runs against, set up once.
struct node : OneNode {
  // The callers below stand for different permission levels: admin creates everything,
  // enclaveAdmin and user are added to enclave "e", userWithoutPolicy is added without a policy,
  // and stranger is never added.
  std::shared_ptr<api::Handler> handler;
  mtls::Identity admin = identityOf(1);
  mtls::Identity enclaveAdmin = identityOf(2);
  mtls::Identity user = identityOf(3);
  mtls::Identity userWithoutPolicy = identityOf(4);
  mtls::Identity stranger = identityOf(5);

  // The base is initialized before the member admin, so the admin identity is built again from the
  // same seed here.
  node() : OneNode(identityOf(1)) {
    handler = server::NewKMSHandler(*s);

    // An empty enclave sends the command to "/v1/kms", which creates enclave "e" that the later
    // set-up commands use.
    run("", cmds::EnclaveCreate, m::CreateEnclaveRequest{.Name = "e"});
    addIdentity(enclaveAdmin, m::Privilege::Admin);
    addIdentity(user, m::Privilege::User);
    addIdentity(userWithoutPolicy, m::Privilege::User);
    m::PolicyMap allow;
    // For user, KeyStatus is allowed on names matching "k*", KeyEncrypt on any name except those
    // the deny rule below matches ("secret-*"), and KeyList only on "k".
    allow[cmds::KeyStatus] = m::RuleSet{"k*"};
    allow[cmds::KeyEncrypt] = m::RuleSet{"*"};
    allow[cmds::KeyList] = m::RuleSet{"k"};
    allow[cmds::IdentityCreate] = m::RuleSet{"*"};
    m::PolicyMap deny;
    deny[cmds::KeyEncrypt] = m::RuleSet{"secret-*"};
    run("e", cmds::PolicyCreate,
        m::CreatePolicyRequest{.Name = "p", .Allow = std::move(allow), .Deny = std::move(deny)});
    run("e", cmds::PolicyAssign, m::AssignPolicyRequest{.Identity = user, .Policy = "p"});
  }

  void addIdentity(const mtls::Identity& id, m::Privilege privilege) {
    m::CreateIdentityRequest req;
    req.Identity = id;
    req.Privilege = privilege;
    run("e", cmds::IdentityCreate, req);
  }

  // Runs a set-up command as admin and aborts unless the handler answers 200, because a half-built
  // node would make every later input misleading.
  template <class T>
  void run(const std::string& enclave, cmds::Command cmd, const T& value) {
    std::vector<uint8_t> body;
    MUST(cmds::Encode(body, cmd, value));
    call c(enclave.empty() ? "/v1/kms" : "/v1/kms/" + enclave, admin, body, true);
    handler->ServeAPI(c.Request);
    if (c.Response.Status() != 200) {
      std::fprintf(stderr, "set-up command %s failed with %d: %s\n", cmd.String().c_str(),
                   c.Response.Status(), c.ErrorMessage().c_str());
      std::abort();
    }
  }
};

// Set once by LLVMFuzzerInitialize before any input runs, and never freed.
node* theNode = nullptr;

// Appends the frame of one decoded value.
Error encodeValue(std::vector<uint8_t>& out, cmds::Command cmd, const server::kmsRequest& v) {
  // Produces the bytes that decodeCommands would accept for the same value, so that the batch can
  // be decoded again.
  return std::visit(
      [&](const auto& value) -> Error {
        using T = std::decay_t<decltype(value)>;
        // Values that wrap a protobuf message in Msg are framed from that message.
        if constexpr (requires { value.Msg; }) {
          return cmds::EncodePB(out, cmd, value.Msg);
        } else if constexpr (std::is_same_v<T, server::createIdentityRequest>) {
          // Only the CreateIdentityRequest base is framed, so ParentPrivilege is not written.
          // sameValue still compares it, so the second decode must derive the same value for the
          // same caller.
          return cmds::Encode(out, cmd, static_cast<const m::CreateIdentityRequest&>(value));
        } else {
          return cmds::Encode(out, cmd, value);
        }
      },
      v);
}

bool sameValue(const server::kmsRequest& a, const server::kmsRequest& b) {
  // Comparing the alternative first means std::get<T>(b) below always finds the same type as x.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (requires { x.Msg; }) {
          return google::protobuf::util::MessageDifferencer::Equals(x.Msg, y.Msg);
        } else if constexpr (std::is_same_v<T, server::createIdentityRequest>) {
          return static_cast<const m::CreateIdentityRequest&>(x) ==
                     static_cast<const m::CreateIdentityRequest&>(y) &&
                 x.ParentPrivilege == y.ParentPrivilege;
        } else {
          return x == y;
        }
      },
      a);
}

void checkRefusal(const Error& err) {
  // Only 400 and 403 pass, so any other status, or none, counts as a property violation.
  const int status = StatusOf(err, 0);
  FUZZ_CHECK(status == 400 || status == 403, "refusal without 400/403 (%d): %s", status,
             err.Message().c_str());
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyrix::fuzz::theNode = new kyrix::fuzz::node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  using namespace kyrix::fuzz;
  node& n = *theNode;
  Input in(data, size);
  const mtls::Identity* callers[] = {&n.admin, &n.enclaveAdmin, &n.user, &n.userWithoutPolicy,
                                     &n.stranger};
  // The byte is reduced modulo the five callers; for example, 7 % 5 = 2 picks user.
  const mtls::Identity& caller = *callers[in.Byte() % std::size(callers)];
  const uint8_t how = in.Byte();
  static const std::string paths[] = {"/v1/kms", "/v1/kms/e", "/v1/kms/", "/v1/kms/missing",
                                      "/v1/kms/a.b"};
  // Bit 0 chooses buffering and the higher bits choose the path; for example, how = 7 gives
  // buffered = true and (7 >> 1) % 5 = 3, which picks "/v1/kms/missing".
  const std::string& path = paths[(how >> 1) % std::size(paths)];
  const bool buffered = how & 1;

  call first(path, caller, in.Rest(), buffered);
  auto batch = server::decodeCommands(first.Request, *n.s);
  if (!batch) {
    checkRefusal(batch.error());
    return 0;
  }
  // decodeCommands returns parallel lists, so the value at index i belongs to the command at index
  // i.
  FUZZ_CHECK(batch->Cmds.size() == batch->Values.size());
  FUZZ_CHECK(!batch->Cmds.empty(), "an accepted batch without commands");

  std::vector<uint8_t> body;
  for (size_t i = 0; i < batch->Cmds.size(); ++i) {
    Error err = encodeValue(body, batch->Cmds[i], batch->Values[i]);
    FUZZ_CHECK(!err, "%s: an accepted value does not encode: %s", batch->Cmds[i].String().c_str(),
               err.Message().c_str());
  }
  // Same path, caller and buffering as the first call, so only the re-encoded body differs.
  call second(path, caller, body, buffered);
  auto again = server::decodeCommands(second.Request, *n.s);
  FUZZ_CHECK(again.has_value(), "a re-encoded batch is refused: %s",
             again.error().Message().c_str());
  // The commands must come back in the same order, so that the values can be compared index by
  // index.
  FUZZ_CHECK(again->Cmds == batch->Cmds);
  for (size_t i = 0; i < batch->Values.size(); ++i) {
    FUZZ_CHECK(sameValue(batch->Values[i], again->Values[i]), "%s: value changed on a round trip",
               batch->Cmds[i].String().c_str());
  }
  return 0;
}
