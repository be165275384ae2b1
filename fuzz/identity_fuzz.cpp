// Identity text ("h1:" + base64url) and binary forms from arbitrary bytes. A parsed identity
// must print to a text that parses to the same identity; a binary form that parses must be
// reproduced byte for byte.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "messages/wire.h"
#include "mtls/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const std::string_view text = in.Text();

  if (auto id = mtls::ParseIdentity(text)) {
    FUZZ_CHECK(text.empty() == id->IsZero() || !text.empty(), "empty text gave an identity");
    const std::string printed = id->MarshalText();
    auto again = mtls::ParseIdentity(printed);
    FUZZ_CHECK(again.has_value(), "printed identity '%s' does not parse: %s", printed.c_str(),
               again.error().Message().c_str());
    FUZZ_CHECK(*again == *id, "identity changed on a round trip");
    // The wire form maps the zero identity to "" and back.
    auto wire = messages::ParseIdentityText(messages::IdentityText(*id));
    FUZZ_CHECK(wire.has_value() && *wire == *id, "wire text round trip failed");
  }

  mtls::Identity bin;
  if (!bin.UnmarshalBinary(in.Rest())) {
    const std::vector<uint8_t> out = bin.MarshalBinary();
    FUZZ_CHECK(out.size() == size && std::equal(out.begin(), out.end(), data),
               "binary form changed on a round trip");
  }
  return 0;
}
