// Walking a listing page by page with Iter.
#include "client/iter.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kyrix::client {
namespace {

// A scripted page source: each call records its request and returns the next scripted page or
// failure in order, and a call past the script fails.
struct Pager {
  std::vector<Result<Page<std::string>>> pages;
  std::vector<messages::ListRequest> calls;

  Iter<std::string>::NextFunc fn() {
    return [this](const Context&, const messages::ListRequest& req) -> Result<Page<std::string>> {
      calls.push_back(req);
      if (calls.size() > pages.size()) return Fail(Error::New("unexpected page request"));
      return pages[calls.size() - 1];
    };
  }
};

// Collects items until Next fails and stores that error in end; the 100-call cap stops an iterator
// that never ends from hanging the test.
std::vector<std::string> drain(Iter<std::string>& it, Error& end) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    auto v = it.Next(Context::Background());
    if (!v) {
      end = v.error();
      break;
    }
    got.push_back(*v);
  }
  return got;
}

TEST(Iter, WalksPagesLazilyAndEndsAfterTheLastItem) {
  Pager p;
  // The first page's marker b is what the second request carries; the second page's empty marker
  // ends the listing.
  p.pages = {Page<std::string>{{"a", "b"}, "b"}, Page<std::string>{{"c"}, ""}};
  messages::ListRequest req{.Enclave = "demo", .Prefix = "k", .ContinueAt = "", .Limit = 2};
  Iter<std::string> it(p.fn(), req);

  auto first = it.Next(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(p.calls.size(), 1u);  // nothing fetched ahead

  Error end;
  auto rest = drain(it, end);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(Is(end, EndOfList()));
  ASSERT_EQ(p.calls.size(), 2u);
  // The first request is the one given to the constructor; the later one changes only ContinueAt.
  EXPECT_EQ(p.calls[0], req);
  EXPECT_EQ(p.calls[1].ContinueAt, "b");
  EXPECT_EQ(p.calls[1].Enclave, "demo");
  EXPECT_EQ(p.calls[1].Prefix, "k");
  EXPECT_EQ(p.calls[1].Limit, 2);
  // The marker stays.
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), EndOfList()));
  EXPECT_EQ(p.calls.size(), 2u);
}

TEST(Iter, EmptyFirstPageEndsAtOnce) {
  Pager p;
  // An empty page ends the listing even though it carries a marker, so no second request is made.
  p.pages = {Page<std::string>{{}, "ignored"}};
  Iter<std::string> it(p.fn(), {});
  auto v = it.Next(Context::Background());
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), EndOfList()));
  EXPECT_EQ(p.calls.size(), 1u);
}

TEST(Iter, FailureIsStickyAndSeekToKeepsIt) {
  Pager p;
  p.pages = {Page<std::string>{{"a"}, "a"}, Fail(Error::Status(500, "boom"))};
  Iter<std::string> it(p.fn(), {});
  EXPECT_EQ(*it.Next(Context::Background()), "a");
  // The failure repeats on each later call without another fetch, and SeekTo reports it too
  // instead of starting over.
  for (int i = 0; i < 2; ++i) {
    auto v = it.Next(Context::Background());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "boom");
  }
  auto seek = it.SeekTo(Context::Background(), messages::ListRequest{.Prefix = "x"});
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().Message(), "boom");
  EXPECT_EQ(p.calls.size(), 2u);
}

TEST(Iter, SeekToRestartsAfterTheEnd) {
  Pager p;
  p.pages = {Page<std::string>{{"a"}, ""}, Page<std::string>{{"x", "y"}, ""}};
  Iter<std::string> it(p.fn(), {});
  Error end;
  EXPECT_EQ(drain(it, end), std::vector<std::string>{"a"});
  ASSERT_TRUE(Is(end, EndOfList()));

  // After the end, SeekTo sends the new request unchanged and returns its first item; Next then
  // continues within that page.
  messages::ListRequest req{.Enclave = "e", .Prefix = "x", .ContinueAt = "w", .Limit = 5};
  auto first = it.SeekTo(Context::Background(), req);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "x");
  EXPECT_EQ(p.calls.back(), req);
  EXPECT_EQ(*it.Next(Context::Background()), "y");
  EXPECT_TRUE(Is(it.Next(Context::Background()).error(), EndOfList()));
}

}  // namespace
}  // namespace kyrix::client
