/*
 * Table tests of the name, prefix and tag checks in iam/validate.h. validName and validPrefix
 * return a bool per string, and verifyTags returns an Error whose message names the first rule a
 * tag breaks.
 */
#include "iam/validate.h"
#include "support/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kyrix::iam {
namespace {

TEST(ValidName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names hold letters, digits, '-', '_' and ':', up to 80 bytes, and may not start or end with
  // '-'. A lone '_' or ':' is refused, while "::" and "_a" pass. Non-ASCII bytes and an embedded
  // NUL, kept by the three-byte string, are refused.
  const Case cases[] = {
      {"a", true},
      {"a-b", true},
      {"a:b", true},
      {"_a", true},
      {"key_1", true},
      {"::", true},
      {"h1:KZlQ8bEa7p5Mj3JvXw0sI2mB8zY4qRk1tUv9cDnGhA0", true},
      {std::string(80, 'k'), true},
      {"", false},
      {"_", false},
      {":", false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},
      {"a*", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {std::string(81, 'k'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validName(c.name), c.valid) << "name '" << c.name << "'";
  }
}

TEST(ValidPrefix, Table) {
  struct Case {
    std::string prefix;
    bool valid;
  };
  // Unlike names, a prefix may be empty, end in '-' or be a single '-', '_' or ':'. The 80-byte
  // limit still holds, as does the ban on '*', '.', blanks, '/' and non-ASCII bytes.
  const Case cases[] = {
      {"", true},
      {"team-", true},
      {"-", true},
      {"_", true},
      {":", true},
      {"a:b_c-", true},
      {std::string(80, 'p'), true},
      {"team.*", false},
      {"team*", false},
      {"a b", false},
      {"a/b", false},
      {"\xc3\xa9", false},
      {std::string(81, 'p'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPrefix(c.prefix), c.valid) << "prefix '" << c.prefix << "'";
  }
}

TEST(VerifyTags, Table) {
  using Tags = std::map<std::string, std::string>;
  Tags many;
  // This gives 33 tags, k0 to k32; erasing k0 leaves exactly 32, the most verifyTags accepts.
  for (int i = 0; i < 33; ++i) many.emplace(fmt::format("k{}", i), std::string(1, 'v'));
  Tags thirtyTwo = many;
  thirtyTwo.erase("k0");
  const std::string longKey(65, 'k');
  const std::string longValue(257, 'v');

  struct Case {
    const char* what;
    Tags tags;
    std::string err;  // empty: valid
  };
  // A key may have at most 64 bytes and a value at most 256. A value may hold '/' and '.', but ':'
  // is refused in both keys and values.
  const Case cases[] = {
      {"none", {}, ""},
      {"env=prod/eu.1", {{"env", "prod/eu.1"}}, ""},
      {"32 tags", thirtyTwo, ""},
      {"longest key and value", {{std::string(64, 'k'), std::string(256, 'v')}}, ""},
      {"33 tags", many, "too many tags"},
      {"empty key", {{"", "v"}}, "tags contain an empty key"},
      {"long key", {{longKey, "v"}}, fmt::format("tag {}is too long", longKey)},
      {"empty value", {{"env", ""}}, "value for tag env is empty"},
      {"long value", {{"env", longValue}}, fmt::format("tag value{}is too long", longValue)},
      {"bad key", {{"e nv", "v"}}, "tag e nv contains invalid characters"},
      {"bad value", {{"env", "a:b"}}, "tag value a:b contains invalid characters"},
      // The key's checks all come before the value's.
      {"bad key and empty value", {{"e:v", ""}}, "value for tag e:v is empty"},
      {"long key and empty value", {{longKey, ""}}, fmt::format("tag {}is too long", longKey)},
      {"bad key and bad value", {{"e:v", "a b"}}, "tag e:v contains invalid characters"},
  };
  for (const auto& c : cases) {
    // The cases show the order: an empty or over-long key first, then an empty value, then bad
    // characters in the key before those in the value. None of these errors carries an HTTP
    // status.
    Error err = verifyTags(c.tags);
    if (c.err.empty()) {
      EXPECT_OK(err) << c.what;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.what;
      EXPECT_FALSE(err.HasStatus()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kyrix::iam
