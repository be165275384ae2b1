#include "cmds/encoding.h"

#include <climits>

#include <google/protobuf/message_lite.h>

namespace kyrix::cmds {

namespace {

uint16_t readUint16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t readUint32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void writeUint32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string typeName(const google::protobuf::MessageLite* msg) {
  return msg ? msg->GetTypeName() : std::string();
}

Error decodeError(Command cmd, std::span<const uint8_t> data,
                  const google::protobuf::MessageLite* msg, std::string reason) {
  return MakeDecodeError(DecodeError{
      .Cmd = cmd,
      .Data = std::vector<uint8_t>(data.begin(), data.end()),
      .Type = typeName(msg),
      .Reason = std::move(reason),
  });
}

}  // namespace

std::string DecodeError::Message() const {
  std::string_view type = Type.empty() ? std::string_view("<nil>") : std::string_view(Type);
  if (!Data.empty()) {
    return fmt::format("cmds: failed to decode command {} with [{}] into value of type {}: {}", Cmd,
                       fmt::join(Data, " "), type, Reason);
  }
  if (Cmd.Code() != 0) {
    return fmt::format("cmds: failed to decode command {} into value of type {}: {}", Cmd, type,
                       Reason);
  }
  return fmt::format("cmds: failed to decode command into value of type {}: {}", type, Reason);
}

Error MakeDecodeError(DecodeError d) {
  std::string msg = d.Message();
  return Error::WithDetail(std::move(msg), std::move(d));
}

Error EncodePB(std::vector<uint8_t>& dst, Command cmd, const google::protobuf::MessageLite* msg) {
  const size_t start = dst.size();
  size_t size = msg ? msg->ByteSizeLong() : 0;
  // The wire limit of the length field is 4 GiB, the encoder's own is 2 GiB.
  if (size > static_cast<size_t>(INT_MAX)) {
    return Errorf("cmds: failed to encode command {}: message of type {} is too large ({} bytes)",
                  cmd, typeName(msg), size);
  }
  dst.resize(start + kHeaderSize + size);
  uint8_t* header = dst.data() + start;
  header[0] = static_cast<uint8_t>(cmd.Code() >> 8);
  header[1] = static_cast<uint8_t>(cmd.Code());
  if (size > 0) {
    // ByteSizeLong above cached the sizes, so the message is serialized once, straight into dst.
    uint8_t* end = msg->SerializeWithCachedSizesToArray(header + kHeaderSize);
    if (static_cast<size_t>(end - (header + kHeaderSize)) != size) {
      dst.resize(start);
      return Errorf("cmds: failed to encode command {}: message of type {} changed while encoding",
                    cmd, typeName(msg));
    }
  }
  writeUint32(header + 2, static_cast<uint32_t>(size));
  return {};
}

Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> src, Command cmd,
                                          google::protobuf::MessageLite* msg) {
  if (src.size() < kHeaderSize) return Fail(decodeError(cmd, src, msg, "invalid command format"));
  const Command got(readUint16(src.data()));
  const auto header = src.first(kHeaderSize);
  if (got != cmd) {
    return Fail(decodeError(cmd, header, msg, fmt::format("received command {}", got)));
  }
  const uint32_t length = readUint32(src.data() + 2);
  if (msg == nullptr) {
    if (length != 0) return Fail(decodeError(cmd, header, msg, "invalid command arguments"));
    return src.subspan(kHeaderSize);
  }
  if (src.size() - kHeaderSize < length) {
    return Fail(decodeError(cmd, src, msg, "invalid length for received arguments"));
  }
  if (length > static_cast<uint32_t>(INT_MAX) ||
      !msg->ParseFromArray(src.data() + kHeaderSize, static_cast<int>(length))) {
    return Fail(Errorf("proto: cannot parse invalid wire-format data into {}", msg->GetTypeName()));
  }
  return src.subspan(kHeaderSize + length);
}

}  // namespace kyrix::cmds
