// Internal to src/net: the HTTP/1.1 message parsers of the server and the client.
//
// Beast keeps each header field in 16-bit offsets and throws std::length_error for a name or a
// value of 65,534 bytes or more, from inside the parser's put() -- that is, from inside a read,
// where no caller can catch it. A peer must not be able to raise an exception by sending a long
// field, whether in the header or in the trailer of a chunked body, so these parsers refuse such
// a field as a header-limit error, exactly like a header block past its limit (431 on the
// server, a failed read on the client).
#pragma once

#include <memory>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace kyrix::net {

// The longest header field name or value accepted (Beast's own bound is 65,533).
inline constexpr size_t kMaxFieldBytes = 65533;

template <bool isRequest, class Body, class Allocator = std::allocator<char>>
class GuardedParser final : public boost::beast::http::parser<isRequest, Body, Allocator> {
  using Base = boost::beast::http::parser<isRequest, Body, Allocator>;

 public:
  using Base::Base;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

template <class Body, class Allocator = std::allocator<char>>
using RequestParser = GuardedParser<true, Body, Allocator>;
template <class Body, class Allocator = std::allocator<char>>
using ResponseParser = GuardedParser<false, Body, Allocator>;

}  // namespace kyrix::net
