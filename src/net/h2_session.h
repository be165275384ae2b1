// What the HTTP/2 server connection (http2_conn.cpp) and the HTTP/2 client (http2_client.cpp)
// share of their nghttp2 sessions.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kyrix::net::h2 {

// The callbacks of a session; those left null are not set.
struct Callbacks {
  nghttp2_on_begin_headers_callback beginHeaders = nullptr;
  nghttp2_on_header_callback header = nullptr;
  nghttp2_on_frame_recv_callback frameRecv = nullptr;
  nghttp2_on_data_chunk_recv_callback dataChunk = nullptr;
  nghttp2_on_stream_close_callback streamClose = nullptr;
  nghttp2_on_frame_send_callback frameSend = nullptr;
};

// A server or client session reporting to `user`. Its receive windows open only as the owner
// consumes what arrived (no automatic WINDOW_UPDATE), it keeps no closed streams, and
// `options` may set more. The first SETTINGS frame (`settings`) is queued and the connection's
// receive window set to `connectionWindow` when that is above the protocol's default. Null
// when nghttp2 fails.
nghttp2_session* NewSession(bool server, const Callbacks& callbacks, void* user,
                            std::span<const nghttp2_settings_entry> settings,
                            uint32_t connectionWindow,
                            const std::function<void(nghttp2_option*)>& options = {});

// s in lower case (ASCII), as HTTP/2 field names are sent.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header field for nghttp2 that points into name and value (which must outlive its use).
inline nghttp2_nv MakeNV(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace kyrix::net::h2
