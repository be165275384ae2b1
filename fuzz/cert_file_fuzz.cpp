// Certificate and private-key files from arbitrary bytes. Input: a mode byte, then the
// certificate file, the key file and the password separated by kSeparator.
//   mode 0: X509KeyPair on the two texts;
//   mode 1: ReadCertificate on the two texts written to files (legacy encrypted keys included);
//   mode 2: the whole rest as a CA file for a certificate pool.
// A loaded pair must load again from the PEM texts it holds, to the same leaf.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mtls/certificate.h"
#include "mtls/identity.h"

namespace kyrix::fuzz {
namespace {

void checkReload(const mtls::TLSCertificate& cert) {
  FUZZ_CHECK(!cert.Empty() && cert.Leaf && cert.Key, "a loaded pair without leaf or key");
  auto again = mtls::X509KeyPair(cert.CertificatePEM, cert.KeyPEM);
  FUZZ_CHECK(again.has_value(), "a loaded pair does not load from its own PEM: %s",
             again.error().Message().c_str());
  FUZZ_CHECK(again->Chain.size() == cert.Chain.size(), "chain length changed on a reload");
  auto first = mtls::CertificateIdentity(cert.Leaf.get());
  auto second = mtls::CertificateIdentity(again->Leaf.get());
  FUZZ_CHECK(first.has_value() && second.has_value() && *first == *second,
             "leaf changed on a reload");
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  using namespace kyrix::fuzz;
  Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  if (mode == 2) {
    mtls::CertPool pool;
    (void)pool.AppendPEM(in.Text());
    return 0;
  }
  const std::string_view certPEM = in.Part(kSeparator);
  const std::string_view keyPEM = in.Part(kSeparator);
  const std::string_view password = in.Text();
  Result<mtls::TLSCertificate> cert;
  if (mode == 0) {
    cert = mtls::X509KeyPair(certPEM, mtls::SecretText(std::string(keyPEM)));
  } else {
    const std::string certFile = WriteScratch("cert.pem", certPEM);
    const std::string keyFile = WriteScratch("key.pem", keyPEM);
    cert = mtls::ReadCertificate(certFile, keyFile, password);
  }
  if (cert) checkReload(*cert);
  return 0;
}
