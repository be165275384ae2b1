// Internal to src/net: the Asio view of TLSContext and helpers shared by server and client.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "net/tls.h"

namespace kyrix::net {

struct TLSContext::Impl {
  explicit Impl(boost::asio::ssl::context c) : ctx(std::move(c)) {}
  boost::asio::ssl::context ctx;
};

struct TLSContextAccess {
  static std::shared_ptr<TLSContext> Make(boost::asio::ssl::context c) {
    return std::shared_ptr<TLSContext>(
        new TLSContext(std::make_unique<TLSContext::Impl>(std::move(c))));
  }
};

// The text of the OpenSSL error queue (cleared), or `fallback` when it is empty.
std::string OpenSSLErrors(std::string_view fallback);

// A context with the settings every connection of this transport shares: TLS 1.2 minimum,
// no compression, no renegotiation.
Result<boost::asio::ssl::context> NewBaseContext(bool server);

// Whether the handshake on ssl chose HTTP/2 through ALPN.
inline bool NegotiatedH2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

}  // namespace kyrix::net
