// API key text ("k2:" + base64url of an ECDSA scalar) from arbitrary bytes. A key that parses
// must print to the same key (same identity, same text) and yield a usable key pair.

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "mtls/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const std::string_view text = in.Text();

  auto key = mtls::ParsePrivateKey(text);
  if (!key) return 0;
  const auto* ecdsa = dynamic_cast<const mtls::ECDSAPrivateKey*>(key->get());
  FUZZ_CHECK(ecdsa != nullptr, "an API key that is not an ECDSA key");
  FUZZ_CHECK(!(*key)->Identity().IsZero(), "a parsed key without identity");

  const std::string printed = ecdsa->MarshalText();
  mtls::ECDSAPrivateKey again;
  Error err = again.UnmarshalText(printed);
  FUZZ_CHECK(!err, "printed key does not parse: %s", err.Message().c_str());
  FUZZ_CHECK(again.Identity() == (*key)->Identity(), "identity changed on a round trip");
  FUZZ_CHECK(again.Curve() == ecdsa->Curve());
  FUZZ_CHECK(again.MarshalText() == printed, "text changed on a round trip");

  auto pub = (*key)->Public();
  FUZZ_CHECK(pub.has_value(), "no public key: %s", pub.error().Message().c_str());
  auto id = mtls::PublicKeyIdentity(pub->get());
  FUZZ_CHECK(id.has_value() && *id == (*key)->Identity(), "identity is not the public key's");
  return 0;
}
