/*
 * Sizes, writes and decodes single frames. Encoding takes two steps in a fixed order:
 * FramePayloadSize first caches the message's sizes, and WriteFrame then serializes into exactly
 * that many bytes. Decoding checks the expected command code and the declared length before
 * parsing, and returns the bytes after the frame. Framing faults become DecodeErrors that keep a
 * copy of the offending bytes and are shown through Message.
 */
#include "cmds/encoding.h"

#include <climits>

#include <google/protobuf/message_lite.h>

namespace kyrix::cmds {

namespace {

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
  // Picks the most detailed wording available: with the bytes, then with only the command, then
  // with neither; a command code of 0 is left out of the text.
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
  // Keeps the struct as the error's detail so that DecodeErrorOf can recover the command, bytes
  // and reason.
  return Error::WithDetail(std::move(msg), std::move(d));
}

Result<size_t> FramePayloadSize(Command cmd, const google::protobuf::MessageLite* msg) {
  const size_t size = msg ? msg->ByteSizeLong() : 0;
  // The wire limit of the length field is 4 GiB, the encoder's own is 2 GiB.
  if (size > static_cast<size_t>(INT_MAX)) {
    return Fail(
        Errorf("cmds: failed to encode command {}: message of type {} is too large ({} bytes)", cmd,
               typeName(msg), size));
  }
  return size;
}

Error WriteFrame(uint8_t* dst, Command cmd, const google::protobuf::MessageLite* msg, size_t size) {
  PutHeader(dst, FrameHeader{cmd, static_cast<uint32_t>(size)});
  if (size > 0) {
    // FramePayloadSize cached the sizes, so the message is serialized once, straight into dst.
    uint8_t* body = dst + kHeaderSize;
    // A byte count that differs from the cached size means the message changed after sizing, so
    // the frame is not valid.
    if (static_cast<size_t>(msg->SerializeWithCachedSizesToArray(body) - body) != size) {
      return Errorf("cmds: failed to encode command {}: message of type {} changed while encoding",
                    cmd, typeName(msg));
    }
  }
  return {};
}

Error EncodePB(std::vector<uint8_t>& dst, Command cmd, const google::protobuf::MessageLite* msg) {
  return AppendPB(dst, cmd, msg);
}

Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> src, Command cmd,
                                          google::protobuf::MessageLite* msg) {
  // Fewer than 6 bytes cannot hold a header, so the whole input is copied into the error.
  if (src.size() < kHeaderSize) return Fail(decodeError(cmd, src, msg, "invalid command format"));
  const FrameHeader h = ReadHeader(src.data());
  const auto header = src.first(kHeaderSize);
  if (h.Cmd != cmd) {
    // Only the 6 header bytes are copied into the error, not the payload that follows.
    return Fail(decodeError(cmd, header, msg, fmt::format("received command {}", h.Cmd)));
  }
  const uint32_t length = h.Length;
  if (msg == nullptr) {
    if (length != 0) return Fail(decodeError(cmd, header, msg, "invalid command arguments"));
    return src.subspan(kHeaderSize);
  }
  // The subtraction cannot underflow because src.size() is at least 6 here. Example: a 10-byte src
  // declaring length 8 has only 4 payload bytes and fails.
  if (src.size() - kHeaderSize < length) {
    return Fail(decodeError(cmd, src, msg, "invalid length for received arguments"));
  }
  // ParseFromArray takes an int length, so larger lengths are refused; a parse failure is a plain
  // error, not a DecodeError.
  if (length > static_cast<uint32_t>(INT_MAX) ||
      !msg->ParseFromArray(src.data() + kHeaderSize, static_cast<int>(length))) {
    return Fail(Errorf("proto: cannot parse invalid wire-format data into {}", msg->GetTypeName()));
  }
  // Example: a 20-byte src whose frame declares length 4 returns the last 10 bytes, ready for the
  // next DecodePB.
  return src.subspan(kHeaderSize + length);
}

}  // namespace kyrix::cmds
