/*
 * Tests the error value type, the base64 codec and cancellable contexts through their public
 * behaviour. Errors are checked as wrappers: Context prefixes build the message, while IsError, Is
 * and StatusOf look through the wrapping and through joined lists to find a status. Base64 is
 * round-tripped for inputs of 0 to 39 bytes in both alphabets and is fed non-canonical text that
 * must fail to decode. Contexts are checked for cancellation reaching descendants but not
 * ancestors, and for a deadline ending one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"

namespace kyrix {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(IsError(e));
}

TEST(Error, StatusFoundThroughWrapping) {
  Error notFound = Error::Status(404, "key does not exist");
  // Each Context call puts its text and ': ' in front, so the outermost wrapper comes first in the
  // message.
  Error wrapped = notFound.Context("kms: lookup").Context("kms: outer");
  EXPECT_EQ(wrapped.Message(), "kms: outer: kms: lookup: key does not exist");
  auto found = IsError(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code(), 404);
  EXPECT_EQ(found->Message(), "key does not exist");
  EXPECT_TRUE(Is(wrapped, Error::Status(404, "key does not exist")));
  // Both targets share the message and differ only in code, so the code takes part in the match.
  EXPECT_FALSE(Is(wrapped, Error::Status(409, "key does not exist")));
}

TEST(Error, JoinedListSearchedDepthFirstInOrder) {
  Error plain = Error::New("first");
  Error deep = Error::Status(404, "second").Context("ctx");
  Error third = Error::Status(409, "third");
  Error joined = Error::Join({plain, deep, third}, "joined");
  ASSERT_TRUE(IsError(joined));
  // The plain first member has no status, and the wrapped second one is searched before the third,
  // so 404 wins over 409.
  EXPECT_EQ(IsError(joined)->Code(), 404);
  // An error carrying no status reports 500.
  EXPECT_EQ(StatusOf(Error::New("x")), 500);
  EXPECT_EQ(StatusOf(joined), 404);
}

TEST(Error, DetailRecoveredByType) {
  struct D {
    int n;
  };
  Error e = Error::WithDetail("with detail", D{7});
  ASSERT_NE(e.Detail<D>(), nullptr);
  EXPECT_EQ(e.Detail<D>()->n, 7);
  // The detail is found by its stored type, so asking for int finds nothing even though D holds an
  // int.
  EXPECT_EQ(e.Detail<int>(), nullptr);
}

TEST(Base64, RoundTripsAndRejectsNonCanonical) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    // Each alphabet is decoded with the same padding setting it was encoded with.
    for (auto [a, pad] : {std::pair{base64::Alphabet::Std, true}, {base64::Alphabet::URL, false}}) {
      auto text = base64::Encode(data, a, pad);
      auto back = base64::Decode(text, a, pad);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, data);
    }
    // The byte is pushed after encoding, so the first pass covers empty input, and n*37+250 wraps
    // in uint8_t to vary the bytes.
    data.push_back(uint8_t(n * 37 + 250));
  }
  // The bits 11111011 11111111 split into six-bit groups 62, 63 and 60, padded with two zero bits,
  // which map to '+', '/' and '8'.
  EXPECT_EQ(base64::Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64::EncodeURL(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
  // '9' is 61, or 111101, so the two bits past the 16 data bits are 01 rather than 00.
  EXPECT_FALSE(base64::Decode("+/9=", base64::Alphabet::Std, true));  // non-zero trailing bits
  EXPECT_FALSE(base64::Decode("+/8", base64::Alphabet::Std, true));   // padding missing
  EXPECT_FALSE(base64::DecodeURL("+/8"));                             // wrong alphabet
  EXPECT_FALSE(base64::DecodeURL("AAA="));                            // padding not allowed
  EXPECT_FALSE(base64::DecodeURL("AAAAA"));                           // impossible length
}

TEST(Context, CancelPropagatesToChildren) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  // The one-hour timeout means that only the cancel can end the grandchild during the test.
  auto grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  bool called = false;
  grandchild.OnDone([&] { called = true; });
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  // The callback has already run when Cancel returns, because nothing waits before this check.
  EXPECT_TRUE(called);
  EXPECT_EQ(grandchild.Err(), Context::Canceled());
  // Cancellation travels down the tree only.
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEnds) {
  auto c = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  c.Wait();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err(), Context::DeadlineExceeded());
}

}  // namespace
}  // namespace kyrix
