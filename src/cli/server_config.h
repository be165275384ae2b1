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
  // Keys of the file that name no setting ("tls.certs[0].kye"), in file order; the server
  // command warns about them.
  std::vector<std::string> UnknownKeys;
};

// The shortest heartbeat interval a configuration file may ask for.
inline constexpr std::chrono::milliseconds kMinHeartbeat{10};

Result<ServerConfig> ReadServerConfig(const std::string& file);
// The configuration of the directory dir, generating a self-signed certificate for local use
// when dir holds none and host is empty. log receives DEBUG lines.
Result<ServerConfig> initServerConfig(const std::string& dir, const std::string& host,
                                      const std::function<void(std::string_view)>& log = {});
// The first usable unicast IP address of this machine (IPv4 preferred), or "no IP addrs".
Result<std::string> lookupExternalIP();

}  // namespace kyrix::cli
