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

// Appends one frame for cmd carrying msg (nullptr: no message) to dst. On failure dst is left as
// it was.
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
