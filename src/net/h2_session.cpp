/*
 * Creates a configured nghttp2 server or client session. It registers only the callbacks that are
 * set, applies fixed options, then the caller's hook, and creates the session. It then queues the
 * first SETTINGS frame and widens the connection window if asked. Each failing step frees what was
 * built so far and returns null.
 */
#include "net/h2_session.h"

#include <algorithm>
#include <climits>

namespace kyrix::net::h2 {

nghttp2_session* NewSession(bool server, const Callbacks& callbacks, void* user,
                            std::span<const nghttp2_settings_entry> settings,
                            uint32_t connectionWindow,
                            const std::function<void(nghttp2_option*)>& options) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  if (callbacks.beginHeaders) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, callbacks.beginHeaders);
  }
  if (callbacks.header) nghttp2_session_callbacks_set_on_header_callback(cbs, callbacks.header);
  if (callbacks.frameRecv) {
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, callbacks.frameRecv);
  }
  if (callbacks.dataChunk) {
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, callbacks.dataChunk);
  }
  if (callbacks.streamClose) {
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, callbacks.streamClose);
  }
  if (callbacks.frameSend) {
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, callbacks.frameSend);
  }
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // The hook runs after the fixed options, so it can override them.
  if (options) options(opt);
  nghttp2_session* session = nullptr;
  int rv = server ? nghttp2_session_server_new2(&session, cbs, user, opt)
                  : nghttp2_session_client_new2(&session, cbs, user, opt);
  // nghttp2 needs the options and callbacks only while it creates the session, so both are freed
  // on success and on failure.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    nghttp2_session_del(session);
    return nullptr;
  }
  // 65535 is the HTTP/2 default window, so only a larger value is sent. The API takes int32_t, so
  // 4294967295 is clamped to 2147483647.
  if (connectionWindow > 65535) {
    nghttp2_session_set_local_window_size(
        session, NGHTTP2_FLAG_NONE, 0,
        static_cast<int32_t>(std::min<uint32_t>(connectionWindow, INT32_MAX)));
  }
  return session;
}

}  // namespace kyrix::net::h2
