// Enclave operations of the KMS endpoint (cluster commands of the administrator).

#include <gtest/gtest.h>

// Designated initializers name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "server/kms_testing.h"

namespace kyrix::server {
namespace {

using messages::CreateEnclaveRequest;
using messages::EnclaveStatusRequest;
using messages::EnclaveStatusResponse;
using messages::ListRequest;
using testing::DecodeFrames;

class KMSEnclaveTest : public testing::KMSTest {
 protected:
  // Expects exactly one reply frame. On a mismatch it returns an empty page, so the caller's
  // checks fail instead of reading past the vector.
  messages::ListEnclavesResponse list(const ListRequest& req) {
    auto call = MustRun("", admin_, cmds::EnclaveList, req);
    auto out =
        DecodeFrames<messages::ListEnclavesResponse>(call->Response.Body(), cmds::EnclaveList);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? messages::ListEnclavesResponse{} : out[0];
  }

  static std::vector<std::string> names(const messages::ListEnclavesResponse& page) {
    std::vector<std::string> out;
    for (const auto& e : page.Items) out.push_back(e.Name);
    return out;
  }
};

TEST_F(KMSEnclaveTest, Lifecycle) {
  // Taken before creation, this is the lower bound for the enclave's CreatedAt.
  const auto before = std::chrono::system_clock::now();
  CreateEnclave("tenant-1");
  // Creating an existing name gives 409; the enclave in place is untouched.
  EXPECT_EQ(Refusal("", admin_, cmds::EnclaveCreate, CreateEnclaveRequest{.Name = "tenant-1"}),
            std::make_pair(409, std::string("enclave already exists")));

  auto call = MustRun("", admin_, cmds::EnclaveStatus, EnclaveStatusRequest{.Name = "tenant-1"});
  auto status = DecodeFrames<EnclaveStatusResponse>(call->Response.Body(), cmds::EnclaveStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Name, "tenant-1");
  EXPECT_EQ(status[0].CreatedBy, admin_);
  EXPECT_GE(status[0].CreatedAt, before);

  // Deleting the enclave takes its keys with it.
  CreateKey("tenant-1", "k");
  // After deletion, status, a second delete and a key lookup inside the enclave all give the same
  // 404 "enclave does not exist".
  MustRun("", admin_, cmds::EnclaveDelete, messages::DeleteEnclaveRequest{.Name = "tenant-1"});
  const std::pair<int, std::string> missing{404, "enclave does not exist"};
  EXPECT_EQ(Refusal("", admin_, cmds::EnclaveStatus, EnclaveStatusRequest{.Name = "tenant-1"}),
            missing);
  EXPECT_EQ(
      Refusal("", admin_, cmds::EnclaveDelete, messages::DeleteEnclaveRequest{.Name = "tenant-1"}),
      missing);
  EXPECT_EQ(Refusal("tenant-1", admin_, cmds::KeyStatus, messages::KeyStatusRequest{.Name = "k"}),
            missing);
  // A new enclave of the same name starts empty.
  CreateEnclave("tenant-1");
  // The re-created enclave is found but holds no keys, so the answer changes to "key does not
  // exist".
  EXPECT_EQ(Refusal("tenant-1", admin_, cmds::KeyStatus, messages::KeyStatusRequest{.Name = "k"}),
            std::make_pair(404, std::string("key does not exist")));
}

TEST_F(KMSEnclaveTest, RejectsInvalidNames) {
  // The four names cover an empty name, a dot, a trailing hyphen and an 81-character name. Create,
  // delete and status each give the same 400 with the name quoted.
  for (const std::string& name : std::vector<std::string>{"", "a.b", "a-", std::string(81, 'e')}) {
    SCOPED_TRACE(name);
    const auto want = std::make_pair(
        400,
        fmt::format("enclave name '{}' is empty, too long or contains invalid characters", name));
    EXPECT_EQ(Refusal("", admin_, cmds::EnclaveCreate, CreateEnclaveRequest{.Name = name}), want);
    EXPECT_EQ(
        Refusal("", admin_, cmds::EnclaveDelete, messages::DeleteEnclaveRequest{.Name = name}),
        want);
    EXPECT_EQ(Refusal("", admin_, cmds::EnclaveStatus, EnclaveStatusRequest{.Name = name}), want);
  }
}

TEST_F(KMSEnclaveTest, ListsInPages) {
  // The enclaves are created out of order, and the listing returns them sorted by name.
  for (const char* name : {"b1", "a2", "a1"}) CreateEnclave(name);
  EXPECT_EQ(names(list({})), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(names(list({.Prefix = "a"})), (std::vector<std::string>{"a1", "a2"}));

  // With Limit 2, ContinueAt names the first enclave of the next page, "b1". Passing it back
  // starts the next page at that name, and an empty ContinueAt marks the last page.
  auto page = list({.Limit = 2});
  EXPECT_EQ(names(page), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(page.ContinueAt, "b1");
  page = list({.ContinueAt = page.ContinueAt, .Limit = 2});
  EXPECT_EQ(names(page), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(page.ContinueAt, "");
  EXPECT_EQ(page.Items[0].CreatedBy, admin_);

  // A list prefix is checked much like a name, and the message calls it a prefix.
  EXPECT_EQ(Refusal("", admin_, cmds::EnclaveList, ListRequest{.Prefix = "a.b"}),
            std::make_pair(400, std::string("enclave prefix 'a.b' is empty, too long or contains "
                                            "invalid characters")));
}

}  // namespace
}  // namespace kyrix::server
