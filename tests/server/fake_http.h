// In-memory request bodies and response writers, for driving API handlers without a network.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/message.h"
#include "api/request.h"
#include "response.pb.h"

namespace kyrix::server::testing {

// A request body held in memory. Buffered() offers it for in-place decoding unless the test
// asks for a streamed body; reads honour the limit set by SetLimit like the transport does.
class FakeBody final : public api::BodyReader {
 public:
  explicit FakeBody(std::vector<uint8_t> data, bool buffered = true)
      : data_(std::move(data)), buffered_(buffered) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (limit_ >= 0 && pos_ + n > static_cast<size_t>(limit_)) return Fail(api::ErrBodyTooLarge());
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::span<const uint8_t>> Buffered() const override {
    if (!buffered_) return std::nullopt;
    return std::span<const uint8_t>(data_);
  }
  void SetLimit(int64_t limit) override { limit_ = limit; }

 private:
  std::vector<uint8_t> data_;
  bool buffered_;
  size_t pos_ = 0;
  int64_t limit_ = -1;
};

// Records the status, headers and body written by a handler.
class FakeResponse final : public api::ResponseWriter {
 public:
  api::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::span<const uint8_t> data) override {
    if (status_ == 0) status_ = 200;
    body_.insert(body_.end(), data.begin(), data.end());
    return {};
  }
  Error Flush() override { return {}; }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }

  int Status() const { return status_; }
  const std::vector<uint8_t>& Body() const { return body_; }
  const api::Header& Header() const { return headers_; }

 private:
  api::Header headers_;
  int status_ = 0;
  std::vector<uint8_t> body_;
};

// One POST with a binary body as a route hands it to its handler (TLS checked, identity taken
// from the client certificate, binary encoding chosen).
struct FakeCall {
  FakeBody Body;
  FakeResponse Response;
  api::Request Request;

  FakeCall(std::string path, const mtls::Identity& caller, std::vector<uint8_t> body,
           bool buffered = true)
      : Body(body, buffered) {
    Request.Method = "POST";
    Request.Path = std::move(path);
    Request.Header.Set("Content-Type", "application/octet-stream");
    Request.Header.Set("Accept", "application/octet-stream");
    Request.ContentLength = static_cast<int64_t>(body.size());
    Request.IsTLS = true;
    Request.RemoteAddr = "127.0.0.1:40000";
    Request.Body = &Body;
    Request.Response = &Response;
    Request.ContentType = api::Encoding::Binary;
    Request.Identity = caller;
  }

  // The message of a binary error reply.
  std::string ErrorMessage() const {
    quexa::kms::ErrResponse resp;
    if (Error err = api::DecodeMessage(Response.Body(), api::Encoding::Binary, resp)) {
      return "undecodable error reply: " + err.Message();
    }
    return resp.message();
  }
};

}  // namespace kyrix::server::testing
