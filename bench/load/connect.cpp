/*
 * Builds a client-library KMS client from an Endpoint. Server strings are cut to host:port, the
 * TLS trust settings are copied, and the proxy settings are set explicitly. The text overload
 * parses the API key and then delegates to the key overload.
 */
#include "load/connect.h"

#include <utility>

namespace kyrix::load {

Result<std::shared_ptr<client::Client>> NewKMSClient(const Endpoint& e,
                                                     std::shared_ptr<const mtls::PrivateKey> key) {
  client::Config cc;
  for (std::string_view s : e.Servers) {
    if (s.starts_with("https://")) s.remove_prefix(8);
    while (s.ends_with('/')) s.remove_suffix(1);
    cc.Endpoints.emplace_back(s);
  }
  cc.APIKey = std::move(key);
  client::TLSConfig tls;
  tls.RootCAsFile = e.CAFile;
  tls.InsecureSkipVerify = e.Insecure;
  tls.ServerName = e.ServerName;
  cc.TLS = std::move(tls);
  // An empty ProxySettings is set explicitly rather than left to the client's default.
  cc.Proxy = net::ProxySettings{};
  return client::Client::New(std::move(cc));
}

Result<std::shared_ptr<client::Client>> NewKMSClient(const Endpoint& e, std::string_view apiKey) {
  // An empty key is rejected before parsing, so the error names the missing key rather than a
  // parse failure.
  if (apiKey.empty()) return Fail(Error::New("no API key given"));
  auto key = mtls::ParsePrivateKey(apiKey);
  if (!key) return Fail(key.error().Context("invalid API key"));
  return NewKMSClient(e, std::move(*key));
}

}  // namespace kyrix::load
