/*
 * Checks that CleanFunctionName cuts compiler-produced function signatures down to the qualified
 * name, and that IsOwnSource tells paths inside the source tree from all others.
 */
#include "log/caller.h"

#include <gtest/gtest.h>

namespace kyrix::log::detail {
namespace {

// The cases fix the rule: a leading return type or `static`, the parameter list, trailing cv/ref
// qualifiers and any `[with …]` or repeated `[clone …]` suffixes are dropped. Operator names,
// template arguments, `[abi:…]` tags and the parameter list inside a lambda's own name are kept.
// An empty input gives an empty result.
TEST(CleanFunctionName, CompilerAndDemangledNames) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"void kyrix::f(int)", "kyrix::f"},
      {"main", "main"},
      {"", ""},
      {"int main()", "main"},
      {"kyrix::{anonymous}::S::S()", "kyrix::{anonymous}::S::S"},
      {"static void kyrix::S::st()", "kyrix::S::st"},
      {"std::string kyrix::{anonymous}::S::m(T, int (*)(int)) const & [with T = int; std::string "
       "= std::__cxx11::basic_string<char>]",
       "kyrix::{anonymous}::S::m"},
      {"kyrix::S::operator bool() const", "kyrix::S::operator bool"},
      {"kyrix::Foo::operator()(int) const", "kyrix::Foo::operator()"},
      {"bool kyrix::operator<(const A&, const A&)", "kyrix::operator<"},
      {"std::ostream& kyrix::operator<<(std::ostream&, const X&)", "kyrix::operator<<"},
      {"kyrix::run()::<lambda(int)>", "kyrix::run()::<lambda(int)>"},
      {"kyrix::run()::<lambda(U)> [with U = double]", "kyrix::run()::<lambda(U)>"},
      {"void ns::h<int>(int) [clone .isra.0]", "ns::h<int>"},
      {"void ns::h<int>(int) [clone .constprop.0] [clone .isra.0]", "ns::h<int>"},
      {"std::vector<int, std::allocator<int> > kyrix::f<std::pair<int, int> >(int)",
       "kyrix::f<std::pair<int, int> >"},
      {"(anonymous namespace)::f(int)", "(anonymous namespace)::f"},
      {"void (anonymous namespace)::f()", "(anonymous namespace)::f"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > >::_M_"
       "run()",
       "std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > >::_M_run"},
      {"kyrix::g[abi:cxx11](int)", "kyrix::g[abi:cxx11]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFunctionName(c.in), c.want) << c.in;
}

// This test's own file counts as own source; a standard-library header path and an empty path do
// not.
TEST(IsOwnSource, InsideTheSourceTreeOnly) {
  EXPECT_TRUE(IsOwnSource(__FILE__));
  EXPECT_FALSE(IsOwnSource("/usr/include/c++/12/bits/std_function.h"));
  EXPECT_FALSE(IsOwnSource(""));
}

}  // namespace
}  // namespace kyrix::log::detail
