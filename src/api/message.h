// Protocol-buffer message encoding in the two API encodings, and the reading side of responses
// used when this node calls other nodes. Thread-safe (no shared state beyond the buffer pool).
#pragma once

#include <cstdint>
#include <span>

#include "api/header.h"
#include "api/pool.h"
#include "api/request.h"
#include "base/error.h"
#include "base/io.h"

namespace kyrix::api {

// Encodes m into out (replacing its content). JSON: schema field names as keys, one line,
// fields with default values left out.
Error EncodeMessage(const google::protobuf::Message& m, Encoding e, Buffer& out);
// Decodes data into m. JSON accepts JSON names and schema names; unknown fields are an error.
Error DecodeMessage(std::span<const uint8_t> data, Encoding e, google::protobuf::Message& m);

// Client side: decodes a response body of `content_length` bytes into m; binary when
// "Content-Type" is exactly application/octet-stream, JSON otherwise. An unknown length is the
// 411 error "request content length is negative".
Error ReadMessage(const Header& h, int64_t content_length, io::Reader& body,
                  google::protobuf::Message& m);

// Client side: the Error (with `status`) that a non-200 response stands for. Reads at most 5000
// bytes of the body; the message is the raw text for text/plain and text/html, the Message of
// an ErrResponse otherwise (binary for application/octet-stream, JSON for anything else), or
// the reading/decoding failure's text.
Error ReadError(int status, const Header& h, int64_t content_length, io::Reader& body);

}  // namespace kyrix::api
