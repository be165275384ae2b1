#include "mtls/identity.h"
#include "support/status.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace kyrix::mtls {
namespace {

// A valid identity text (SHA-256 of the P-256 generator's SubjectPublicKeyInfo).
constexpr std::string_view kText = "h1:XNJS-wzokyQ2-vjM0QQJgbie5K1rn-niorfnGqyyfNM";

Identity mustParse(std::string_view text) {
  auto id = ParseIdentity(text);
  EXPECT_TRUE(id.has_value()) << text;
  return id.value_or(Identity());
}

TEST(Identity, TextRoundTrip) {
  Identity id = mustParse(kText);
  EXPECT_FALSE(id.IsZero());
  EXPECT_EQ(id.String(), kText);
  EXPECT_EQ(id.MarshalText(), kText);
  EXPECT_EQ(id.MarshalText().size(), 46u);
}

TEST(Identity, ZeroValue) {
  Identity zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.MarshalText(), "h1:" + std::string(43, 'A'));
  // The zero text parses back to the zero identity rather than being refused.
  EXPECT_TRUE(mustParse(zero.MarshalText()).IsZero());

  auto empty = ParseIdentity("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsZero());
}

TEST(Identity, UnmarshalTextErrors) {
  std::string body(kText.substr(3));
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty", "", "mtls: invalid identity"},
      {"short prefix", "h1", "mtls: invalid identity"},
      {"wrong prefix", "h2:" + body, "mtls: invalid identity"},
      {"upper-case prefix", "H1:" + body, "mtls: invalid identity"},
      {"prefix only", "h1:", "mtls: invalid identity length 0"},
      {"42 characters", "h1:" + body.substr(0, 42), "mtls: invalid identity length 31"},
      {"44 characters", "h1:" + body + "A", "mtls: invalid identity length 33"},
      {"standard alphabet", "h1:" + body.substr(0, 42) + "+",
       "illegal base64 data at input byte 42"},
      {"padding", "h1:" + body.substr(0, 42) + "=", "illegal base64 data at input byte 42"},
      // Line breaks are skipped, so 42 base64 characters decode short.
      {"line break", "h1:" + body.substr(0, 21) + "\n" + body.substr(21, 20) + "A",
       "mtls: invalid identity length 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = mustParse(kText);
    Error err = id.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.err);
    // A failed parse leaves the value alone.
    EXPECT_EQ(id.String(), kText);
  }
  EXPECT_EQ(ParseIdentity("nonsense").error().Message(), "mtls: invalid identity");
}

TEST(Identity, BinaryForm) {
  Identity id = mustParse(kText);
  std::vector<uint8_t> bin = id.MarshalBinary();
  ASSERT_EQ(bin.size(), 35u);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 3), "h1:");
  EXPECT_TRUE(std::equal(id.Bytes().begin(), id.Bytes().end(), bin.begin() + 3));

  Identity back;
  ASSERT_OK(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, id);

  auto withLen = [&](size_t n) {
    std::vector<uint8_t> b = bin;
    b.resize(n, 0x42);
    return b;
  };
  std::vector<uint8_t> wrongPrefix = bin;
  wrongPrefix[1] = '2';
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string err;
  } cases[] = {
      {"34 bytes", withLen(34), "mtls: invalid identity length 31"},
      {"36 bytes", withLen(36), "mtls: invalid identity length 33"},
      {"prefix only", withLen(3), "mtls: invalid identity length 0"},
      {"too short for prefix", withLen(2), "mtls: invalid identity"},
      {"wrong prefix", wrongPrefix, "mtls: invalid identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity target = id;
    EXPECT_EQ(target.UnmarshalBinary(c.data).Message(), c.err);
    EXPECT_EQ(target, id);
  }
}

TEST(Identity, UsableAsKey) {
  Identity a = mustParse(kText);
  Identity b;
  std::unordered_set<Identity> set = {a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(b < a);
}

TEST(IdentityError, Messages) {
  Identity a = mustParse(kText);
  Identity b = Identity::FromSPKI(std::vector<uint8_t>{1, 2, 3});
  struct Case {
    IdentityError err;
    std::string msg;
  } cases[] = {
      {{Identity(), Identity()}, "mtls: no certificate provided by peer"},
      {{Identity(), b}, "mtls: no certificate provided by peer"},
      {{a, Identity()}, "mtls: peer identity " + std::string(kText) + " doesn't match"},
      {{a, b}, "mtls: peer identity " + std::string(kText) + " doesn't match " + b.String()},
  };
  for (const auto& c : cases) {
    Error err = MakeIdentityError(c.err);
    EXPECT_EQ(err.Message(), c.msg);
    const IdentityError* detail = err.Detail<IdentityError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->PeerIdentity, c.err.PeerIdentity);
    EXPECT_EQ(detail->Expected, c.err.Expected);
  }
}

TEST(PeerIdentity, NoConnection) {
  auto id = PeerIdentity(nullptr);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "mtls: no certificate provided by peer");
  ASSERT_NE(id.error().Detail<IdentityError>(), nullptr);
  EXPECT_TRUE(id.error().Detail<IdentityError>()->PeerIdentity.IsZero());
}

}  // namespace
}  // namespace kyrix::mtls
