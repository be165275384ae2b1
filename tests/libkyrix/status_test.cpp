// The public error model: how the library's errors become a Status a program can branch on,
// and the values Status, StatusOr and Listing themselves.
#include "libkyrix/status.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "base/context.h"
#include "client/error.h"
#include "kyrix/client.h"
#include "kyrix/listing.h"
#include "kyrix/types.h"

namespace kyrix {
namespace {

// Each library error is mapped by ToStatus and all five observable parts are checked. The host is
// the node address with its scheme removed, and the HTTP status stays 0 when no server answer
// carries one.
TEST(PublicStatus, FromLibraryErrors) {
  struct Case {
    const char* what;
    Error err;
    StatusCode code;
    std::string message, host;
    int http;
  };
  const std::string node = "https://10.0.0.1:7373";
  const std::vector<Case> cases = {
      {"success", Error(), StatusCode::kOk, "", "", 0},
      {"bad name", client::MakeHostError(node, Error::Status(400, "key name 'x y' is invalid")),
       StatusCode::kInvalidArgument, "key name 'x y' is invalid", "10.0.0.1:7373", 400},
      {"refused", client::MakeHostError(node, Error::Status(403, "access denied")),
       StatusCode::kAccessDenied, "access denied", "10.0.0.1:7373", 403},
      {"missing", client::MakeHostError(node, Error::Status(404, "key does not exist")),
       StatusCode::kNotFound, "key does not exist", "10.0.0.1:7373", 404},
      {"exists", client::MakeHostError(node, Error::Status(409, "key already exists")),
       StatusCode::kConflict, "key already exists", "10.0.0.1:7373", 409},
      {"no leader", client::MakeHostError(node, Error::Status(503, "no leader")),
       StatusCode::kUnavailable, "no leader", "10.0.0.1:7373", 503},
      {"server failure", client::MakeHostError(node, Error::Status(500, "internal error")),
       StatusCode::kInternal, "internal error", "10.0.0.1:7373", 500},
      // The status is found however deeply the server's answer is wrapped.
      {"wrapped", client::MakeHostError(node, Error::Wrap(Error::Status(404, "gone"), "x: gone")),
       StatusCode::kNotFound, "gone", "10.0.0.1:7373", 404},
      {"unreachable", client::MakeHostError(node, Error::New("connect: connection refused")),
       StatusCode::kUnavailable, "connect: connection refused", "10.0.0.1:7373", 0},
      {"deadline", client::MakeHostError(node, Context::DeadlineExceeded()),
       StatusCode::kDeadlineExceeded, Context::DeadlineExceeded().Message(), "10.0.0.1:7373", 0},
      {"cancelled", client::MakeHostError(node, Context::Canceled()), StatusCode::kCancelled,
       Context::Canceled().Message(), "10.0.0.1:7373", 0},
      // Refused before anything was sent.
      {"local", client::MakeHostError("", Error::New("kms: identity is empty")),
       StatusCode::kInvalidArgument, "kms: identity is empty", "", 0},
      {"plain local", Error::New("cmds: unknown command 'KEY:FLY'"), StatusCode::kInvalidArgument,
       "cmds: unknown command 'KEY:FLY'", "", 0},
  };
  // ok() must agree with the code: true only for kOk.
  for (const auto& c : cases) {
    const kyrix::Status s = libkyrix::ToStatus(c.err);
    EXPECT_EQ(s.code(), c.code) << c.what;
    EXPECT_EQ(s.message(), c.message) << c.what;
    EXPECT_EQ(s.host(), c.host) << c.what;
    EXPECT_EQ(s.http_status(), c.http) << c.what;
    EXPECT_EQ(s.ok(), c.code == StatusCode::kOk) << c.what;
  }
  // ToString joins the code's words, the quoted host and the message.
  EXPECT_EQ(
      libkyrix::ToStatus(client::MakeHostError(node, Error::Status(404, "key does not exist")))
          .ToString(),
      R"(not found: "10.0.0.1:7373": key does not exist)");
  EXPECT_EQ(kyrix::Status().ToString(), "OK");
  // An OK status keeps no message, whatever the constructor was given.
  EXPECT_EQ(kyrix::Status(StatusCode::kOk, "ignored", "h", 200).message(), "");
}

TEST(PublicStatus, StatusOrHoldsAValueOrAFailure) {
  StatusOr<std::string> v(std::string("x"));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.status().ok());
  EXPECT_EQ(*v, "x");
  StatusOr<std::string> copy = v;
  EXPECT_EQ(copy.value(), "x");
  // Moving from `copy` leaves only `moved` checked; `copy` is not read afterwards.
  StatusOr<std::string> moved = std::move(copy);
  EXPECT_EQ(moved->size(), 1u);

  StatusOr<std::string> f(kyrix::Status(StatusCode::kNotFound, "gone"));
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(f.status().IsNotFound());
  // Assigning a holding StatusOr over a failed one makes it hold the value.
  f = v;
  EXPECT_EQ(*f, "x");
  v = StatusOr<std::string>(kyrix::Status(StatusCode::kConflict, "taken"));
  EXPECT_TRUE(v.status().IsConflict());
  // The empty pattern accepts any death, so only termination on value() of a failure is checked.
  EXPECT_DEATH((void)v.value(), "");

  // An OK status cannot make a StatusOr without a value.
  StatusOr<int> odd{kyrix::Status()};
  // Built from an OK status with no value, the StatusOr reports an internal failure rather than
  // success.
  EXPECT_FALSE(odd.ok());
  EXPECT_TRUE(odd.status().IsInternal());
}

// Pages served from a table; a page index of -1 fails.
class tablePages : public detail::PageSource<int> {
 public:
  // One scripted answer: the items, the continuation to return and whether the fetch fails
  // instead.
  struct Page {
    std::vector<int> items;
    std::string next;
    bool fail = false;
  };
  explicit tablePages(std::vector<Page> pages) : pages_(std::move(pages)) {}
  kyrix::Status Fetch(const std::string& continueAt, std::vector<int>& items,
                      std::string& next) override {
    // The page served depends only on how many fetches came before, not on the continuation
    // passed, and at() throws once fetches outnumber pages.
    asked.push_back(continueAt);
    const Page& p = pages_.at(asked.size() - 1);
    // A failure is returned before `items` and `next` are touched.
    if (p.fail) return kyrix::Status(StatusCode::kUnavailable, "down", "h:1");
    items = p.items;
    next = p.next;
    // A default Status is OK.
    return {};
  }
  std::vector<std::string> asked;

 private:
  std::vector<Page> pages_;
};

// Each case fixes the items yielded, the continuations sent in order and the final status. After
// the end or a failure, Next must return false without fetching again.
TEST(PublicListing, WalksPagesLazilyAndStopsForGoodOnFailure) {
  struct Case {
    const char* what;
    std::vector<tablePages::Page> pages;
    std::vector<int> want;
    std::vector<std::string> asked;
    StatusCode end;
  };
  // In the third case the empty second page stops the walk, so "d" is never asked for.
  const std::vector<Case> cases = {
      {"two pages", {{{1, 2}, "c"}, {{3}, ""}}, {1, 2, 3}, {"", "c"}, StatusCode::kOk},
      {"empty first page", {{{}, ""}}, {}, {""}, StatusCode::kOk},
      {"empty page ends even with a continuation",
       {{{1}, "c"}, {{}, "d"}},
       {1},
       {"", "c"},
       StatusCode::kOk},
      {"failure after a page",
       {{{1, 2}, "c"}, {{}, "", true}},
       {1, 2},
       {"", "c"},
       StatusCode::kUnavailable},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<tablePages>(c.pages);
    Listing<int> l(src);
    std::vector<int> got;
    // Next stores an item in v and returns true, or returns false once the listing is over.
    for (int v = 0; l.Next(v);) got.push_back(v);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(src->asked, c.asked) << c.what;
    EXPECT_EQ(l.status().code(), c.end) << c.what;
    int v = 0;
    // Comparing the count of fetches before and after proves the extra Next sent nothing.
    EXPECT_FALSE(l.Next(v)) << c.what;  // no further request after the end or a failure
    EXPECT_EQ(src->asked.size(), c.asked.size()) << c.what;
  }
  int v = 0;
  // A default Listing has no source: Next is false at once and the status is OK.
  Listing<int> empty;
  EXPECT_FALSE(empty.Next(v));
  EXPECT_TRUE(empty.status().ok());
}

// Only the direct WipeMemory call is checked for zeroes; after growth the first byte shows the
// content survived.
TEST(PublicTypes, SecretBytesWipeWhatTheyFree) {
  unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WipeMemory(buf, sizeof buf);
  for (unsigned char b : buf) EXPECT_EQ(b, 0);
  SecretBytes s(100, 0xAB);
  s.resize(1000);  // grows: the old storage is wiped and freed
  EXPECT_EQ(s[0], 0xAB);
}

TEST(PublicOptions, FromTheEnvironmentAsTheToolReadsIt) {
  struct Case {
    const char* server;  // nullptr: unset
    const char* key;
    StatusCode code;
    std::vector<std::string> endpoints;
  };
  // Server lists are split on commas with blanks trimmed and empty entries dropped; an unset
  // server gives no endpoints, a list of only blanks is invalid, and a missing or empty key is
  // invalid.
  const std::vector<Case> cases = {
      {"a:1, b:2 ,,https://c:3", "k2:x", StatusCode::kOk, {"a:1", "b:2", "https://c:3"}},
      {nullptr, "k2:x", StatusCode::kOk, {}},
      {" , ", "k2:x", StatusCode::kInvalidArgument, {}},
      {"a:1", nullptr, StatusCode::kInvalidArgument, {}},
      {"a:1", "", StatusCode::kInvalidArgument, {}},
  };
  for (const auto& c : cases) {
    // The last argument 1 overwrites any value left by the previous case.
    if (c.server)
      ::setenv("QUEXA_KMS_SERVER", c.server, 1);
    else
      ::unsetenv("QUEXA_KMS_SERVER");
    if (c.key)
      ::setenv("QUEXA_KMS_API_KEY", c.key, 1);
    else
      ::unsetenv("QUEXA_KMS_API_KEY");
    auto opts = ClientOptions::FromEnvironment();
    const std::string what = c.server ? c.server : "(unset)";
    // For the failing cases only the code is compared.
    if (c.code != StatusCode::kOk) {
      EXPECT_EQ(opts.status().code(), c.code) << what;
      continue;
    }
    ASSERT_TRUE(opts.ok()) << what << ": " << opts.status();
    EXPECT_EQ(opts->endpoints, c.endpoints) << what;
    EXPECT_EQ(opts->api_key, c.key);
  }
  ::unsetenv("QUEXA_KMS_SERVER");
  ::unsetenv("QUEXA_KMS_API_KEY");

  // The key is checked when the client is opened; nothing is sent.
  ClientOptions bad;
  // FromEnvironment accepted this key, but Open rejects it, so the key's form is checked only on
  // opening.
  bad.api_key = "k2:x";
  EXPECT_TRUE(Client::Open(bad).status().IsInvalidArgument());
  auto key = GenerateAPIKey();
  ASSERT_TRUE(key.ok());
  // The identity of a freshly generated key has the "h1:" prefix and 46 characters in all.
  auto id = IdentityOf(*key);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(id->starts_with("h1:")) << *id;
  EXPECT_EQ(id->size(), 46u);
  // A string with the right prefix but no valid key behind it is rejected as an invalid argument.
  EXPECT_TRUE(IdentityOf("h1:not-a-key").status().IsInvalidArgument());
}

}  // namespace
}  // namespace kyrix
