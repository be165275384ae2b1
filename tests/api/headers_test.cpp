/*
 * Table tests for Accept header matching and for the Header container's case-insensitive add, set,
 * delete and reuse. accept builds a header with one Content-Type line and then one Accept line per
 * table entry, so a matching type in Content-Type alone never makes a case pass.
 */
#include "api/headers.h"

#include <gtest/gtest.h>

#include <vector>

namespace kyrix::api {
namespace {

Header accept(std::vector<std::string_view> lines) {
  Header h;
  h.Add("Content-Type", "application/json");
  // The lowercase name checks that lookups ignore case.
  for (auto l : lines) h.Add("accept", l);
  return h;
}

TEST(HeadersTest, AcceptsBinary) {
  struct Case {
    std::vector<std::string_view> lines;
    bool want;
  } cases[] = {
      {{}, false},
      {{"application/octet-stream"}, true},
      {{"application/*"}, true},
      {{"application/*;q=0.5"}, true},
      {{"*/*"}, false},
      {{"application/json, application/octet-stream"}, false},
      {{"application/json", "application/octet-stream"}, true},
      {{"application/octet-*"}, false},  // the "*" must follow a "/"
      {{"application/json"}, false},
      {{"text/*"}, false},
      {{"*"}, false},
      {{"application*"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsBinary(accept(c.lines)), c.want)
        << (c.lines.empty() ? "<none>" : c.lines.front());
  }
}

TEST(HeadersTest, Accepts) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string_view type;
    bool want;
  } cases[] = {
      {{}, "text/plain", false},
      {{"*/*"}, "gzip", true},
      {{"gzip"}, "gzip", true},
      {{"text/*"}, "text/plain", true},
      {{"text/*"}, "text/", true},
      {{"text/*"}, "text", false},
      {{"application/json, gzip"}, "gzip", false},
      {{"application/*", "gzip"}, "gzip", true},
      {{"application/json"}, "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Accepts(accept(c.lines), c.type), c.want) << c.type;
  }
}

TEST(HeaderTest, SetDelAndReuse) {
  Header h;
  h.Add("Allow", "GET");
  h.Add("X-A", "1");
  h.Add("allow", "POST");
  // Set replaces both Allow values with one while keeping its place, so X-A is still the second
  // name.
  EXPECT_EQ(h.Values("ALLOW").size(), 2u);
  h.Set("Allow", "PUT");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.Get("allow"), "PUT");
  EXPECT_EQ(h.Name(1), "X-A");
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  h.Clear();
  EXPECT_EQ(h.Size(), 0u);
  // After Clear a missing name reads as empty and the header takes new entries as before.
  EXPECT_EQ(h.Get("Allow"), "");
  h.Add("B", "2");
  EXPECT_EQ(h.Get("b"), "2");
}

}  // namespace
}  // namespace kyrix::api
