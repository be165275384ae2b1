// The public headers stand alone: each compiles in a translation unit that includes nothing
// else, under strict warnings, in the oldest and the newest language version we promise; and
// none of them reaches a header outside the C++ standard library and include/kyrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using kyrix::testing::Shell;
using kyrix::testing::sh;

const fs::path kSourceInclude = fs::path(KYRIX_SOURCE_DIR) / "include";
const fs::path kBuildInclude = fs::path(KYRIX_BIN).parent_path() / "include";

std::vector<std::string> publicHeaders() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kSourceInclude / "kyrix")) {
    if (e.path().extension() == ".h") out.push_back("kyrix/" + e.path().filename().string());
  }
  out.push_back("kyrix/version.h");  // generated into the build tree
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a file that a public header pulls in (directly or not) belongs to the C++ standard
// library or the C library beneath it, or to the public headers themselves.
bool allowedDependency(const std::string& path) {
  const fs::path p = fs::weakly_canonical(path);
  const std::string s = p.string();
  for (const fs::path& own : {kSourceInclude / "kyrix", kBuildInclude / "kyrix"}) {
    if (s.starts_with(fs::weakly_canonical(own).string() + "/")) return true;
  }
  if (s.starts_with("/usr/include/c++/") || s.starts_with("/usr/lib/gcc/")) return true;
  // The C library: files directly in /usr/include and its multiarch directory (bits/, sys/,
  // gnu/, asm/ inside). Third-party headers live in their own sub-directories of /usr/include.
  if (s.starts_with("/usr/include/x86_64-linux-gnu/") || s.starts_with("/usr/include/asm")) {
    return s.find("/c++/") != std::string::npos || s.find("/bits/") != std::string::npos ||
           s.find("/sys/") != std::string::npos || s.find("/gnu/") != std::string::npos ||
           s.find("/asm/") != std::string::npos || s.starts_with("/usr/include/asm");
  }
  return p.parent_path() == "/usr/include" || s.starts_with("/usr/include/linux/");
}

TEST(PublicHeaders, EachCompilesAloneUnderStrictWarnings) {
  const std::string tmp = ::testing::TempDir();
  for (const std::string& header : publicHeaders()) {
    const fs::path tu = fs::path(tmp) / "only.cpp";
    std::ofstream(tu) << "#include <" << header << ">\n";
    for (const char* std : {"c++17", "c++23"}) {
      Shell r = sh("c++ -std=" + std::string(std) +
                   " -Wall -Wextra -Werror -pedantic -Wshadow -Wconversion -fsyntax-only -I" +
                   kSourceInclude.string() + " -I" + kBuildInclude.string() + " " + tu.string());
      EXPECT_EQ(r.Status, 0) << header << " (" << std << ")\n" << r.Output;
    }
  }
}

TEST(PublicHeaders, IncludeOnlyTheStandardLibrary) {
  const std::string tmp = ::testing::TempDir();
  // The direct includes: the standard library by name, or another public header.
  const std::set<std::string> standard = {"chrono", "cstddef",     "cstdint", "cstdlib",
                                          "map",    "memory",      "new",     "ostream",
                                          "string", "type_traits", "utility", "vector"};
  const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  for (const std::string& header : publicHeaders()) {
    fs::path file = kSourceInclude / header;
    if (!fs::exists(file)) file = kBuildInclude / header;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string name = m[2];
      EXPECT_TRUE(name.starts_with("kyrix/") || standard.contains(name))
          << header << " includes " << name;
    }
    // Everything they pull in, transitively.
    const fs::path tu = fs::path(tmp) / "deps.cpp";
    std::ofstream(tu) << "#include <" << header << ">\n";

    Shell r = sh("c++ -std=c++17 -M -I" + kSourceInclude.string() + " -I" + kBuildInclude.string() +
                 " " + tu.string());
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::istringstream deps(std::regex_replace(r.Output, std::regex(R"(\\\n)"), " "));
    std::string dep;
    deps >> dep;  // the rule's target
    size_t n = 0;
    while (deps >> dep) {
      if (dep == tu.string()) continue;
      ++n;
      EXPECT_TRUE(allowedDependency(dep)) << header << " pulls in " << dep;
    }
    EXPECT_GT(n, 0u) << r.Output;
  }
}

}  // namespace
