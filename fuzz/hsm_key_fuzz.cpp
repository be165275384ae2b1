// Software HSM secrets ("hsm:aes256:" + base64) from arbitrary bytes. A secret that parses must
// print to a text that parses to the same key, and seal and unseal with it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "fuzz_support.h"
#include "kms/hsm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  auto hsm = kms::ParseSoftHSM(in.Text());
  if (!hsm) return 0;

  const std::string printed = hsm->String();
  auto again = kms::ParseSoftHSM(printed);
  FUZZ_CHECK(again.has_value(), "printed secret does not parse: %s",
             again.error().Message().c_str());
  FUZZ_CHECK(*again == *hsm, "key changed on a round trip");

  const std::vector<uint8_t> plain = {'r', 'o', 'o', 't'};
  auto sealed = hsm->Seal(Context::Background(), plain);
  FUZZ_CHECK(sealed.has_value());
  auto opened = again->Unseal(Context::Background(), *sealed);
  FUZZ_CHECK(opened.has_value() && *opened == plain, "unseal with the re-parsed key failed");
  return 0;
}
