/*
 * Converts protocol-buffer messages to and from the two API encodings, and reads response bodies
 * into buffers leased from the pool, which wipes them when they go back. Temporary JSON strings
 * are cleansed before they are freed, so encoded key material does not stay in freed heap memory.
 * ReadMessage and ReadError choose the encoding from the Content-Type header, and both end in
 * DecodeMessage.
 */
#include "api/message.h"

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>

#include "api/headers.h"
#include "base/status.h"
#include "response.pb.h"

namespace kyrix::api {
namespace {

constexpr size_t kMaxErrorBody = 5000;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

Error EncodeMessage(const google::protobuf::Message& m, Encoding e, Buffer& out) {
  out.clear();
  if (e == Encoding::Binary) {
    size_t n = m.ByteSizeLong();
    // The check guards the int-sized protobuf API; ByteSizeLong also caches the sizes that
    // SerializeWithCachedSizesToArray relies on, so the two calls must stay in this order.
    if (n > static_cast<size_t>(INT32_MAX)) {
      return Errorf("proto: message {} exceeds maximum size", m.GetTypeName());
    }
    out.resize(n);
    m.SerializeWithCachedSizesToArray(out.data());
    return {};
  }
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  std::string json;
  auto st = google::protobuf::util::MessageToJsonString(m, &json, opts);
  if (!st.ok()) {
    wipe(json);
    return Error::New(std::string(st.message()));
  }
  out.append(json);
  wipe(json);
  return {};
}

Error DecodeMessage(std::span<const uint8_t> data, Encoding e, google::protobuf::Message& m) {
  if (e == Encoding::Binary) {
    // Lengths beyond INT32_MAX are rejected before the cast to the int that ParseFromArray takes.
    if (data.size() > static_cast<size_t>(INT32_MAX) ||
        !m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return Error::New("proto: cannot parse invalid wire-format data");
    }
    return {};
  }
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(reinterpret_cast<const char*>(data.data()), data.size()), &m,
      opts);
  if (!st.ok()) return Error::New(std::string(st.message()));
  return {};
}

Error ReadMessage(const Header& h, int64_t content_length, io::Reader& body,
                  google::protobuf::Message& m) {
  if (content_length < 0)
    return Error::Status(status::LengthRequired, "request content length is negative");
  // The whole body is held at once; any error from io::ReadFull skips decoding and is returned as
  // it is.
  pool::Lease buf(static_cast<size_t>(content_length));
  buf->resize(static_cast<size_t>(content_length));
  Error err = io::ReadFull(body, buf->span());
  if (!err) {
    Encoding e = h.Get("Content-Type") == kContentTypeBinary ? Encoding::Binary : Encoding::JSON;
    err = DecodeMessage(buf->span(), e, m);
  }
  return err;
}

Error ReadError(int status, const Header& h, int64_t content_length, io::Reader& body) {
  size_t limit = kMaxErrorBody;
  // Example: a content length of 120 reads at most 120 bytes, while -1 (unknown) or 9000 reads at
  // most 5000.
  if (content_length >= 0 && static_cast<uint64_t>(content_length) < limit) {
    limit = static_cast<size_t>(content_length);
  }
  pool::Lease buf(limit);
  buf->resize(limit);
  size_t n = 0;
  std::string message;
  Error failure;
  while (n < limit) {
    auto r = body.Read(buf->span().subspan(n));
    if (!r) {
      failure = r.error();
      break;
    }
    // A zero-length read ends the loop as the end of the body; a body longer than the limit is
    // left partly unread.
    if (*r == 0) break;
    n += *r;
  }
  if (failure) {
    message = failure.Message();
  } else {
    std::span<const uint8_t> data = buf->span().first(n);
    std::string_view ct = h.Get("Content-Type");
    if (ct == "text/plain" || ct == "text/html") {
      message.assign(reinterpret_cast<const char*>(data.data()), data.size());
    } else {
      quexa::kms::ErrResponse resp;
      Encoding e = ct == kContentTypeBinary ? Encoding::Binary : Encoding::JSON;
      if (Error err = DecodeMessage(data, e, resp); err) {
        message = err.Message();
      } else {
        message = resp.message();
      }
    }
  }
  return Error::Status(status, std::move(message));
}

}  // namespace kyrix::api
