// The client-library connection of the load tools: a KMS client for a list of nodes, trusting
// a CA file, authenticated with an API key.
//
// Thread-safe; the returned client is shared by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "mtls/private_key.h"

namespace kyrix::load {

struct Endpoint {
  std::vector<std::string> Servers;  // "host:port", an "https://" prefix allowed
  std::string CAFile;                // PEM file or directory of trusted server roots
  bool Insecure = false;             // no server verification
  std::string ServerName;            // name to send and check instead of each URL's host
};

// A client of the nodes of e that authenticates with key. Proxies from the environment are
// ignored: the tools measure local servers.
Result<std::shared_ptr<client::Client>> NewKMSClient(const Endpoint& e,
                                                     std::shared_ptr<const mtls::PrivateKey> key);

// The same, with the key given as API key text ("k2:...").
Result<std::shared_ptr<client::Client>> NewKMSClient(const Endpoint& e, std::string_view apiKey);

}  // namespace kyrix::load
