// Batch framing of KMS API commands.
//
// A request or response body is a sequence of frames, each a 2-byte command code, a 4-byte
// payload length N (both big-endian) and N bytes of a protocol-buffers message in the binary
// encoding (no bytes for "no message" and for an empty message).
//
// Frames are appended to caller-owned buffers and decoded in place: DecodePB returns a view into
// its input, valid as long as the input is. All functions are pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmds/command.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kyrix::cmds {

inline constexpr size_t kHeaderSize = 6;

// ---- the frame header codec (every reader and writer of frames uses these) ----

// A big-endian 32-bit value: the frame's payload length, and the length prefix of the log
// stream's records.
constexpr void PutUint32(uint8_t* dst, uint32_t v) noexcept {
  dst[0] = static_cast<uint8_t>(v >> 24);
  dst[1] = static_cast<uint8_t>(v >> 16);
  dst[2] = static_cast<uint8_t>(v >> 8);
  dst[3] = static_cast<uint8_t>(v);
}
constexpr uint32_t ReadUint32(const uint8_t* src) noexcept {
  return uint32_t{src[0]} << 24 | uint32_t{src[1]} << 16 | uint32_t{src[2]} << 8 | uint32_t{src[3]};
}

// The command code at the front of a frame; src holds at least 2 bytes.
constexpr Command ReadCommand(const uint8_t* src) noexcept {
  return Command(static_cast<uint16_t>(src[0] << 8 | src[1]));
}

struct FrameHeader {
  Command Cmd;
  uint32_t Length = 0;  // of the payload that follows
};

// Writes h into the kHeaderSize bytes at dst.
constexpr void PutHeader(uint8_t* dst, FrameHeader h) noexcept {
  dst[0] = static_cast<uint8_t>(h.Cmd.Code() >> 8);
  dst[1] = static_cast<uint8_t>(h.Cmd.Code());
  PutUint32(dst + 2, h.Length);
}
// Reads the header at src, which holds at least kHeaderSize bytes.
constexpr FrameHeader ReadHeader(const uint8_t* src) noexcept {
  return FrameHeader{ReadCommand(src), ReadUint32(src + 2)};
}

// Detail of a frame that could not be decoded (see DecodeErrorOf).
struct DecodeError {
  Command Cmd;                // the command the caller expected
  std::vector<uint8_t> Data;  // copy of the offending bytes
  std::string Type;           // message type to decode into; empty when none was given
  std::string Reason;

  std::string Message() const;
};

// An Error whose text is d.Message() and that carries d as detail.
Error MakeDecodeError(DecodeError d);
// The DecodeError carried by err itself, or nullptr.
inline const DecodeError* DecodeErrorOf(const Error& err) { return err.Detail<DecodeError>(); }

// The payload size of a frame carrying msg (nullptr: no message, size 0); fails when the message
// is too large for a frame. Caches msg's sizes for WriteFrame.
Result<size_t> FramePayloadSize(Command cmd, const google::protobuf::MessageLite* msg);
// Writes the frame for cmd carrying msg, whose payload size FramePayloadSize returned just
// before, into the kHeaderSize + size bytes at dst. Fails when msg changed in between.
Error WriteFrame(uint8_t* dst, Command cmd, const google::protobuf::MessageLite* msg, size_t size);

// Appends one frame for cmd carrying msg (nullptr: no message) to dst, any byte buffer with
// size(), resize() and data(). On failure dst is left as it was.
template <class Buffer>
Error AppendPB(Buffer& dst, Command cmd, const google::protobuf::MessageLite* msg) {
  auto size = FramePayloadSize(cmd, msg);
  if (!size) return size.error();
  const size_t start = dst.size();
  dst.resize(start + kHeaderSize + *size);
  Error err = WriteFrame(dst.data() + start, cmd, msg, *size);
  if (err) dst.resize(start);
  return err;
}

// AppendPB for a plain byte vector.
Error EncodePB(std::vector<uint8_t>& dst, Command cmd, const google::protobuf::MessageLite* msg);
inline Error EncodePB(std::vector<uint8_t>& dst, Command cmd,
                      const google::protobuf::MessageLite& msg) {
  return EncodePB(dst, cmd, &msg);
}

// Decodes the first frame of src, which must be a frame for cmd, into msg (nullptr: the frame
// must have no payload) and returns the rest of src. Framing faults are DecodeErrors; a payload
// that is not a valid message fails with a plain error.
Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> src, Command cmd,
                                          google::protobuf::MessageLite* msg);
inline Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> src, Command cmd,
                                                 google::protobuf::MessageLite& msg) {
  return DecodePB(src, cmd, &msg);
}

// An in-memory request or response type: it names its wire message as Proto and converts with
// MarshalPB (fill a fresh message) and UnmarshalPB (fill itself from a decoded message).
template <class T>
concept PBConvertible = requires(const T& cv, T& v, typename T::Proto& m) {
  { cv.MarshalPB(m) } -> std::same_as<Error>;
  { v.UnmarshalPB(std::as_const(m)) } -> std::same_as<Error>;
};

namespace internal {
// Types whose messages carry secrets provide static CleansePB(Proto&), called before the
// temporary message is destroyed.
template <class T>
void cleanse(typename T::Proto& m) {
  if constexpr (requires { T::CleansePB(m); }) T::CleansePB(m);
}
}  // namespace internal

// MarshalPB then EncodePB; nothing is appended when either fails.
template <PBConvertible T>
Error Encode(std::vector<uint8_t>& dst, Command cmd, const T& value) {
  typename T::Proto msg;
  Error err = value.MarshalPB(msg);
  if (!err) err = EncodePB(dst, cmd, &msg);
  internal::cleanse<T>(msg);
  return err;
}

// DecodePB into a fresh message then UnmarshalPB into value; returns the rest of src. On error
// value must not be used.
template <PBConvertible T>
Result<std::span<const uint8_t>> Decode(std::span<const uint8_t> src, Command cmd, T& value) {
  typename T::Proto msg;
  auto rest = DecodePB(src, cmd, &msg);
  if (rest) {
    if (Error err = value.UnmarshalPB(msg)) rest = Fail(std::move(err));
  }
  internal::cleanse<T>(msg);
  return rest;
}

}  // namespace kyrix::cmds
