// Request dispatch of the KMS endpoint: framing, scope and write rules, unsupported commands,
// batches, and failures without status.

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "server/kms_testing.h"
#include "support/status.h"

namespace kyrix::server {
namespace {

using messages::KeyStatusRequest;
using messages::ListRequest;
using testing::Concat;
using testing::DecodeFrames;
using testing::Frame;

// The fixture creates enclave "e" so that enclave-scoped cases have a real target.
class KMSDispatchTest : public testing::KMSTest {
 protected:
  void SetUp() override {
    KMSTest::SetUp();
    CreateEnclave("e");
  }
};

// Builds a frame carrying an arbitrary 16-bit command code and no message, for codes the server
// has no command for.
std::vector<uint8_t> rawFrame(uint16_t code) {
  std::vector<uint8_t> out;
  EXPECT_OK(cmds::EncodePB(out, cmds::Command(code), nullptr));
  return out;
}

TEST_F(KMSDispatchTest, RefusesMalformedAndMisplacedBatches) {
  const auto status = Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "k"});
  const auto list = Frame(cmds::KeyList, ListRequest{});
  // An empty ListRequest encodes to the header alone, so the single byte appended to stray is left
  // over after a complete frame.
  ASSERT_EQ(list.size(), cmds::kHeaderSize);  // an empty message: header only
  auto truncated = status;
  // Dropping the last byte leaves the second KEY:STATUS frame incomplete, while the first frame
  // stays whole.
  truncated.pop_back();
  auto stray = list;
  stray.push_back(0x01);

  struct Case {
    std::string name;
    std::string path;
    std::vector<uint8_t> body;
    std::string message;  // exact, or the prefix when prefixOnly
    bool prefixOnly = false;
  };
  // Every case must be answered with 400. Messages are compared exactly unless prefixOnly is set,
  // where the decoder's text continues with variable detail. An unsupported code is refused even
  // after frames that decode fine, so no partial batch runs.
  const std::vector<Case> cases = {
      {"empty body", "/v1/kms/e", {}, "invalid response body: command is malformed"},
      {"one byte", "/v1/kms/e", {0x00}, "invalid response body: command is malformed"},
      {"stray byte after frame 0", "/v1/kms/e", stray, "command 1is malformed"},
      {"truncated last frame", "/v1/kms/e", Concat({status, truncated}),
       "cmds: failed to decode command KEY:STATUS", true},
      {"cluster command with enclave", "/v1/kms/e", rawFrame(cmds::ClusterStatus.Code()),
       "enclave specified for cluster command"},
      {"enclave command without enclave", "/v1/kms/", status, "no enclave provided"},
      {"enclave command on /v1/kms", "/v1/kms", status, "no enclave provided"},
      {"invalid enclave name", "/v1/kms/a.b", status,
       "enclave name 'a.b' is too long or contains invalid characters"},
      {"cluster then enclave", "/v1/kms", Concat({Frame(cmds::EnclaveList, ListRequest{}), status}),
       "request contains cluster and enclave commands"},
      {"enclave then cluster", "/v1/kms/e",
       Concat({status, Frame(cmds::EnclaveList, ListRequest{})}),
       "request contains cluster and enclave commands"},
      {"209 first", "/v1/kms/e", rawFrame(209), "command '209' not supported"},
      {"209 after valid frames", "/v1/kms/e", Concat({status, list, rawFrame(209)}),
       "command '209' not supported"},
      {"unknown enclave code", "/v1/kms/e", rawFrame(999), "command '999' not supported"},
      {"unknown cluster code", "/v1/kms", rawFrame(0), "command '0' not supported"},
      {"undecodable message",
       "/v1/kms/e",
       {0x00, 0xCC, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x05},
       "proto: cannot parse",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posting as the administrator, who may run every command, means only the dispatch rules
    // decide the outcome.
    auto call = Post(c.path, admin_, c.body);
    EXPECT_EQ(call->Response.Status(), 400);
    if (c.prefixOnly) {
      EXPECT_TRUE(call->ErrorMessage().starts_with(c.message)) << call->ErrorMessage();
    } else {
      EXPECT_EQ(call->ErrorMessage(), c.message);
    }
  }
}

TEST_F(KMSDispatchTest, ClusterCommandsGoToTheClusterEndpoint) {
  // An empty enclave name sends the frame to the cluster endpoint. The reply's up set holds this
  // node's ID and its down set is empty.
  auto call = MustRun("", admin_, cmds::ClusterStatus, messages::ClusterStatusRequest{});
  auto status =
      DecodeFrames<messages::ClusterStatusResponse>(call->Response.Body(), cmds::ClusterStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].NodesUp.contains(node_->State.ID));
  EXPECT_TRUE(status[0].NodesDown.empty());
}

TEST_F(KMSDispatchTest, FirstWriteMustBeAlone) {
  auto call = Post("/v1/kms/e", admin_,
                   Concat({Frame(cmds::KeyCreate, messages::CreateKeyRequest{.Name = "k"}),
                           Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "k"})}));
  // A batch whose first frame is a write is refused before anything runs. The following KEY:STATUS
  // still gets 404, proving "k" was never created.
  EXPECT_EQ(call->Response.Status(), 400);
  EXPECT_EQ(call->ErrorMessage(), "request contains multiple write command is accepted");
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "k"}),
            std::make_pair(404, std::string("key does not exist")));

  // A write after a read is accepted and answers nothing of its own.
  CreateKey("e", "first");
  // When the write comes after a read it runs, but only the read produces a frame. The KEY:STATUS
  // at the end confirms that "k" now exists.
  call = Post("/v1/kms/e", admin_,
              Concat({Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "first"}),
                      Frame(cmds::KeyCreate, messages::CreateKeyRequest{.Name = "k"})}));
  ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
  auto frames = DecodeFrames<messages::KeyStatusResponse>(call->Response.Body(), cmds::KeyStatus);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Name, "first");
  MustRun("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "k"});
}

TEST_F(KMSDispatchTest, BatchAnswersInOrderOrFailsAsAWhole) {
  for (const char* name : {"a", "b", "c"}) CreateKey("e", name);
  auto batch = [] {
    return Concat({Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "a"}),
                   Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "b"}),
                   Frame(cmds::KeyStatus, KeyStatusRequest{.Name = "c"})});
  };
  auto call = Post("/v1/kms/e", admin_, batch());
  ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
  // The reply states its exact length and sets no Content-Type.
  EXPECT_EQ(call->Response.Header().Get("Content-Length"),
            std::to_string(call->Response.Body().size()));
  EXPECT_FALSE(call->Response.Header().Has("Content-Type"));
  auto frames = DecodeFrames<messages::KeyStatusResponse>(call->Response.Body(), cmds::KeyStatus);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Name, "a");
  EXPECT_EQ(frames[1].Name, "b");
  EXPECT_EQ(frames[2].Name, "c");

  // The same batch read from a streamed body, not held by the transport.
  call = Post("/v1/kms/e", admin_, batch(), /*buffered=*/false);
  ASSERT_EQ(call->Response.Status(), 200) << call->ErrorMessage();
  EXPECT_EQ(
      DecodeFrames<messages::KeyStatusResponse>(call->Response.Body(), cmds::KeyStatus).size(), 3u);

  MustRun("e", admin_, cmds::KeyDelete, messages::DeleteKeyRequest{.Name = "b"});
  // With "b" deleted, the middle frame fails. The whole reply becomes that frame's 404 and
  // message, with no frame for "a".
  call = Post("/v1/kms/e", admin_, batch());
  EXPECT_EQ(call->Response.Status(), 404);
  EXPECT_EQ(call->ErrorMessage(), "key does not exist");
}

TEST_F(KMSDispatchTest, ErrorWithoutStatusIs500AndLogged) {
  // An ended request context makes the change fail with the context's error, which has no
  // status of its own.
  const mtls::Identity caller = admin_;
  // FakeCall is handed straight to ServeAPI, so the request carries the context that was already
  // cancelled just above.
  testing::FakeCall call("/v1/kms/e", caller,
                         Frame(cmds::KeyCreate, messages::CreateKeyRequest{.Name = "k"}));
  call.Request.Ctx = Context::WithCancel(Context::Background());
  call.Request.Ctx.Cancel();
  handler_->ServeAPI(call.Request);
  EXPECT_EQ(call.Response.Status(), 500);
  // The client gets a fixed text; the cause is in the log.
  EXPECT_EQ(call.ErrorMessage(), "internal server error");

  // Exactly one entry is logged for the failure, holding the cause along with the request's
  // method, path, client IP and caller identity.
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, "context canceled");
  EXPECT_EQ(errors[0].Method, "POST");
  EXPECT_EQ(errors[0].Path, "/v1/kms/e");
  EXPECT_EQ(errors[0].IP, "127.0.0.1");
  EXPECT_EQ(errors[0].Identity, caller);

  // Errors with a status are answered, not logged.
  EXPECT_EQ(Refusal("e", admin_, cmds::KeyStatus, KeyStatusRequest{.Name = "k"}).first, 404);
  // The 404 just above adds no log entry; the count stays at one.
  EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
}  // namespace kyrix::server
