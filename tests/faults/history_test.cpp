// The history checker itself: a table of small histories, each either consistent with a
// sequential key store or holding one kind of fault that the checker must name.
#include <gtest/gtest.h>

#include "faults/history.h"

namespace kyrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An operation from t0 + call ms to t0 + ret ms.
Op op(OpKind kind, const std::string& key, int call, int ret, OpResult result) {
  // One base time shared by every call, so all operations compare on a single clock; op(C, "a", 0,
  // 10, Ok) spans t0 to t0 + 10 ms.
  static const auto t0 = Clock::now();
  Op o;
  o.Kind = kind;
  o.Key = key;
  o.Node = "n";
  o.Call = t0 + std::chrono::milliseconds(call);
  o.Return = t0 + std::chrono::milliseconds(ret);
  o.Result = result;
  // CheckHistory judges by Result, so Taken (here 503) is still reported as taken.
  o.Status = result == OpResult::Ok ? 200 : result == OpResult::NotFound ? 404 : 503;
  return o;
}

// Short names keep each table row to one line.
constexpr auto C = OpKind::Create;
constexpr auto D = OpKind::Delete;
constexpr auto S = OpKind::Status;
constexpr auto Ok = OpResult::Ok;
constexpr auto Missing = OpResult::NotFound;
constexpr auto Failed = OpResult::Failed;

struct historyCase {
  const char* name;
  std::vector<Op> ops;
  // Passed as the settled cluster's keys, so every case also faces the settled checks; a case that
  // expects no fault must list exactly the keys its history leaves acknowledged.
  std::set<std::string> final;
  const char* violation;  // a text the single reported violation contains; null: none
};

TEST(History, CheckerFindsEachKindOfFault) {
  const std::vector<historyCase> cases = {
      {"acknowledged create, then seen",
       {op(C, "a", 0, 10, Ok), op(S, "a", 11, 12, Ok)},
       {"a"},
       nullptr},
      {"read concurrent with the create may miss it",
       {op(C, "a", 0, 10, Ok), op(S, "a", 5, 12, Missing)},
       {"a"},
       nullptr},
      {"acknowledged create not seen later",
       {op(C, "a", 0, 10, Ok), op(S, "a", 11, 12, Missing)},
       {"a"},
       "not seen"},
      {"failed create may be there or not",
       {op(C, "a", 0, 10, Failed), op(S, "a", 11, 12, Ok), op(S, "a", 13, 14, Missing)},
       {},
       nullptr},
      {"key nobody wrote", {op(S, "x", 0, 1, Ok)}, {}, "nobody wrote"},
      {"key found before its create was sent",
       {op(S, "a", 0, 1, Ok), op(C, "a", 5, 10, Ok)},
       {"a"},
       "nobody wrote"},
      {"acknowledged delete, then found",
       {op(C, "a", 0, 10, Ok), op(D, "a", 11, 20, Ok), op(S, "a", 21, 22, Ok)},
       {},
       "after its delete"},
      {"read concurrent with the delete may still see the key",
       {op(C, "a", 0, 10, Ok), op(D, "a", 11, 20, Ok), op(S, "a", 15, 22, Ok)},
       {},
       nullptr},
      {"delete misses an acknowledged create",
       {op(C, "a", 0, 10, Ok), op(D, "a", 11, 20, Missing)},
       {"a"},
       "missed by"},
      {"acknowledged create lost when settled", {op(C, "a", 0, 10, Ok)}, {}, "lost"},
      {"acknowledged delete undone when settled",
       {op(C, "a", 0, 10, Ok), op(D, "a", 11, 20, Ok)},
       {"a"},
       "deleted key"},
      {"unwritten key when settled", {op(C, "a", 0, 10, Ok)}, {"a", "z"}, "unwritten"},
      {"a fresh name taken", {op(C, "a", 0, 10, OpResult::Taken)}, {}, "taken"},
  };
  // In "key found before its create was sent", the read returns at 1 ms but the create is called
  // at 5 ms, so the read gives "nobody wrote"; the acknowledged create is in final, so no settled
  // message is added.
  for (const auto& tc : cases) {
    auto found = CheckHistory(tc.ops, &tc.final);
    if (!tc.violation) {
      // Only the first unexpected violation is printed; the rest are hidden.
      EXPECT_TRUE(found.empty()) << tc.name << ": " << (found.empty() ? "" : found.front());
      continue;
    }
    // A faulty case must yield exactly one message. ASSERT stops the whole test, so the cases
    // after a mismatch go unchecked.
    ASSERT_EQ(found.size(), 1u) << tc.name;
    EXPECT_NE(found.front().find(tc.violation), std::string::npos)
        << tc.name << ": " << found.front();
  }
}

}  // namespace
}  // namespace kyrix::testing
