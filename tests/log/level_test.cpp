/*
 * Checks the level helpers. Any 32-bit level maps to a name, a five-character label and a text
 * that adds its offset from the named level of its band. Names parse back regardless of case. A
 * LevelSource either holds a fixed level or reads a shared LevelVar each time it is asked.
 */
#include "log/level.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace kyrix::log {
namespace {

// Bands are four wide from DEBUG at -4: INFO 0..3, WARN 4..7, ERROR from 8 up. For example 7
// prints WARN+3, and anything below -4 stays DEBUG with a negative offset, as INT32_MIN gives
// DEBUG-2147483644.
TEST(Level, NamesLabelsAndStringsByRange) {
  struct Case {
    int32_t level;
    std::string_view name, label, text;
  } cases[] = {
      {-4, "DEBUG", "DEBUG", "DEBUG"},
      {-5, "DEBUG", "DEBUG", "DEBUG-1"},
      {-1, "DEBUG", "DEBUG", "DEBUG+3"},
      {0, "INFO", "INFO ", "INFO"},
      {2, "INFO", "INFO ", "INFO+2"},
      {3, "INFO", "INFO ", "INFO+3"},
      {4, "WARN", "WARN ", "WARN"},
      {7, "WARN", "WARN ", "WARN+3"},
      {8, "ERROR", "ERROR", "ERROR"},
      {9, "ERROR", "ERROR", "ERROR+1"},
      {INT32_MIN, "DEBUG", "DEBUG", "DEBUG-2147483644"},
      {INT32_MAX, "ERROR", "ERROR", "ERROR+2147483639"},
  };
  for (const auto& c : cases) {
    auto l = static_cast<Level>(c.level);
    EXPECT_EQ(LevelName(l), c.name) << c.level;
    EXPECT_EQ(LevelLabel(l), c.label) << c.level;
    EXPECT_EQ(LevelLabel(l).size(), 5u);
    EXPECT_EQ(LevelString(l), c.text) << c.level;
  }
}

TEST(Level, FromNameIgnoresCaseAndRejectsOthers) {
  EXPECT_EQ(LevelFromName("debug"), Level::Debug);
  EXPECT_EQ(LevelFromName("DeBuG"), Level::Debug);
  EXPECT_EQ(LevelFromName("INFO"), Level::Info);
  EXPECT_EQ(LevelFromName("Warn"), Level::Warn);
  EXPECT_EQ(LevelFromName("error"), Level::Error);
  // Only an exact name in any case is accepted: the empty string, synonyms, abbreviations, a
  // trailing space and digits all give an empty result.
  for (std::string_view bad : {"", "verbose", "warning", "err", "info ", "8"}) {
    EXPECT_FALSE(LevelFromName(bad)) << bad;
  }
}

TEST(Level, SourcesReadTheVariableAtEachUse) {
  auto var = std::make_shared<LevelVar>(Level::Warn);
  LevelSource fromVar = var;
  LevelSource fixed = Level::Debug;
  EXPECT_EQ(fromVar.Get(), Level::Warn);
  EXPECT_EQ(fixed.Get(), Level::Debug);
  // Set from another thread and then read through the source, which sees Error. The source refers
  // to the variable rather than holding its earlier level.
  std::thread([&] { var->Set(Level::Error); }).join();
  EXPECT_EQ(fromVar.Get(), Level::Error);
  // A default-constructed LevelVar starts at Info.
  EXPECT_EQ(LevelVar().Get(), Level::Info);
}

}  // namespace
}  // namespace kyrix::log
