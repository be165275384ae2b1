// The server command's configuration: the YAML configuration file or the tool's configuration
// directory ("~/.kyrix") with its certificates.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kms/hsm.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace kyrix::cli {

struct CertificateFiles {
  std::string PrivateKey;
  std::string Certificate;
  std::string Password;
};

struct TLSServerConfig {
  std::vector<CertificateFiles> Certificates;
  std::string RootCAs;
};

struct ServerConfig {
  std::string Addr;  // listen address; never set by the file
  mtls::Identity Admin;
  std::shared_ptr<const mtls::PrivateKey> PrivateKey;  // the cluster key, when configured
  std::chrono::nanoseconds Heartbeat{0};
  bool HasTLS = false;
  TLSServerConfig TLS;
  std::shared_ptr<kms::HSMProvider> HSM;
};

Result<ServerConfig> ReadServerConfig(const std::string& file);
// The configuration of the directory dir, generating a self-signed certificate for local use
// when dir holds none and host is empty. log receives DEBUG lines.
Result<ServerConfig> initServerConfig(const std::string& dir, const std::string& host,
                                      const std::function<void(std::string_view)>& log = {});
// The first usable unicast IP address of this machine (IPv4 preferred), or "no IP addrs".
Result<std::string> lookupExternalIP();

}  // namespace kyrix::cli
