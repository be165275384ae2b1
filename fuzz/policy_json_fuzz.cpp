// Policy JSON (the allow/deny maps of policy files) and single rule sets from arbitrary bytes:
// the first byte chooses which. What reads must write, and the written text must read back to
// the same value.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "messages/rule_set.h"

namespace kyrix::fuzz {
namespace {

void policyMap(std::string_view text) {
  auto m = messages::UnmarshalPolicyMapJSON(text);
  if (!m) return;
  auto written = messages::MarshalPolicyMapJSON(*m);
  FUZZ_CHECK(written.has_value(), "a policy that reads does not write: %s",
             written.error().Message().c_str());
  auto again = messages::UnmarshalPolicyMapJSON(*written);
  FUZZ_CHECK(again.has_value(), "written policy '%s' does not read: %s", written->c_str(),
             again.error().Message().c_str());
  FUZZ_CHECK(*again == *m, "policy changed on a round trip");
}

void ruleSet(std::string_view text) {
  messages::RuleSet r;
  if (r.UnmarshalJSON(text)) return;
  FUZZ_CHECK(!r.Contains(""), "the empty pattern is held");
  const std::string written = r.MarshalJSON();
  messages::RuleSet again;
  Error err = again.UnmarshalJSON(written);
  FUZZ_CHECK(!err, "written rule set '%s' does not read: %s", written.c_str(),
             err.Message().c_str());
  FUZZ_CHECK(again == r, "rule set changed on a round trip");
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix::fuzz;
  Input in(data, size);
  if (in.Byte() & 1) {
    ruleSet(in.Text());
  } else {
    policyMap(in.Text());
  }
  return 0;
}
