// The server's YAML configuration file from arbitrary bytes: reading it either fails with an
// error or gives a configuration; it never crashes or throws.

#include <cstdint>
#include <string>

#include "cli/server_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const std::string file = fuzz::WriteScratch("config.yml", in.Text());
  auto cfg = cli::ReadServerConfig(file);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().Message().empty(), "an error without text");
    return 0;
  }
  FUZZ_CHECK(cfg->HSM != nullptr, "a configuration without HSM");
  FUZZ_CHECK(cfg->HasTLS || (cfg->TLS.Certificates.empty() && cfg->TLS.RootCAs.empty()));
  if (cfg->PrivateKey) FUZZ_CHECK(!cfg->PrivateKey->Identity().IsZero());
  return 0;
}
