// Node addresses ("host:port", "[v6]:port", optionally with "https://") and port texts from
// arbitrary bytes. A parsed address must print to a text that parses to the same address, and
// its record form must convert back to it.

#include <cstdint>
#include <string>

#include "db.pb.h"
#include "fuzz_support.h"
#include "kms/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const std::string_view text = in.Text();

  if (auto port = kms::ParsePort(text)) {
    FUZZ_CHECK(std::to_string(*port).size() <= text.size());
  }

  auto addr = kms::ParseAddr(text);
  if (!addr) return 0;
  FUZZ_CHECK(!addr->Host().empty(), "an address without host");
  FUZZ_CHECK(addr->Equal(*addr), "an address not Equal to itself");

  (void)addr->URL({"v1", "kms", "e"});
  (void)addr->isLoopback();
  // Every address a node stores or sends has a numeric port (the record form demands one).
  // Without it the text form is ambiguous: host "https" with port "//n" prints as "https://n".
  if (!kms::ParsePort(addr->Port())) return 0;

  const std::string printed = addr->String();
  auto again = kms::ParseAddr(printed);
  FUZZ_CHECK(again.has_value(), "printed address '%s' does not parse: %s", printed.c_str(),
             again.error().Message().c_str());
  FUZZ_CHECK(*again == *addr, "address '%s' changed on a round trip to '%s'", printed.c_str(),
             again->String().c_str());

  // The record holds the port as a number, so only its value survives ("07373" becomes
  // "7373"); the host text survives unchanged.
  kms::Addr::Proto record;
  if (!addr->MarshalPB(record)) {
    kms::Addr fromRecord;
    Error err = fromRecord.UnmarshalPB(record);
    FUZZ_CHECK(!err, "record of '%s' does not convert back: %s", printed.c_str(),
               err.Message().c_str());
    auto port = kms::ParsePort(fromRecord.Port());
    FUZZ_CHECK(fromRecord.Host() == addr->Host() && port == kms::ParsePort(addr->Port()),
               "address '%s' changed through its record", printed.c_str());
  }
  return 0;
}
