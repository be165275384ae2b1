// Host errors: their text, and that a server's status or a cancellation is found through them.
#include "client/error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "client/iter.h"
#include "support/status.h"

namespace kyrix::client {
namespace {

TEST(HostError, Text) {
  struct Case {
    std::string host;
    std::string want;
  };
  const Error cause = Error::Status(404, "key does not exist");
  const std::vector<Case> cases = {
      {"10.0.0.1:7373", R"("10.0.0.1:7373": key does not exist)"},
      {"https://10.0.0.1:7373", R"("10.0.0.1:7373": key does not exist)"},
      {"https://https://h:1", R"("https://h:1": key does not exist)"},
      {"", "key does not exist"},
      {"a\"b\\c\n\x01\x7f", R"("a\"b\\c\n\x01\x7f": key does not exist)"},
      {"h\xc3\xa9:1", "\"h\xc3\xa9:1\": key does not exist"},
      {"h\xff:1", R"("h\xff:1": key does not exist)"},
      {"h\xc2\x85", R"("h\u0085": key does not exist)"},
  };
  for (const auto& c : cases) {
    Error err = MakeHostError(c.host, cause);
    EXPECT_EQ(err.Message(), c.want);
    const HostError* h = HostErrorOf(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Host, c.host);
    EXPECT_EQ(h->Err, cause);
  }
  // Wrapping an empty error yields no error.
  EXPECT_OK(MakeHostError("h:1", Error()));
  EXPECT_EQ(HostErrorOf(cause), nullptr);
}

TEST(HostError, CauseIsFoundThroughWrapping) {
  Error err = MakeHostError("h:1", Error::Status(409, "enclave already exists"));
  EXPECT_EQ(StatusOf(err), 409);
  EXPECT_TRUE(Is(err, Error::Status(409, "enclave already exists")));
  EXPECT_EQ(IsError(err)->Message(), "enclave already exists");

  // A cancellation has no HTTP status, so StatusOf falls back to the -1 passed in.
  Error canceled = MakeHostError("h:1", Error::Wrap(Context::Canceled(), "Post: context canceled"));
  EXPECT_TRUE(Is(canceled, Context::Canceled()));
  EXPECT_EQ(StatusOf(canceled, -1), -1);

  // Found again after further wrapping by a caller.
  Error outer = err.Context("failed to create enclave");
  ASSERT_NE(HostErrorOf(outer), nullptr);
  EXPECT_EQ(HostErrorOf(outer)->Host, "h:1");
  EXPECT_EQ(StatusOf(outer), 409);
}

}  // namespace
}  // namespace kyrix::client
