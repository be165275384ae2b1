/*
 * Tests the command frame codec. EncodePB appends a frame made of a two-byte big-endian command, a
 * four-byte big-endian payload length and the serialized message. DecodePB checks one frame
 * against an expected command, parses it into a message and returns a view of the bytes that
 * follow. Framing failures come back as a DecodeError that records the command, the offending
 * bytes, the message type and a reason. Payload parse failures and conversion errors pass through
 * as plain errors. Encode and Decode run the same path for types that convert to and from a
 * protobuf message through MarshalPB, UnmarshalPB and CleansePB.
 */
#include "cmds/encoding.h"

#include <gtest/gtest.h>

#include "request.pb.h"
#include "response.pb.h"
#include "support/status.h"

namespace kyrix::cmds {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EncodingTest, EmptyMessageIsHeaderOnly) {
  Bytes buf;
  quexa::kms::ClusterStatusRequest req;
  ASSERT_OK(EncodePB(buf, ClusterStatus, &req));
  // An empty message serializes to nothing, so the frame is just the command bytes followed by a
  // zero length.
  EXPECT_EQ(buf, (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x00}));

  // No message at all encodes the same way.
  Bytes none;
  ASSERT_OK(EncodePB(none, ClusterStatus, nullptr));
  EXPECT_EQ(none, buf);
}

TEST(EncodingTest, FrameLayoutAndAppend) {
  Bytes buf = {0xAA};  // existing content is kept
  quexa::kms::KeyStatusRequest req;
  req.set_name("k");
  req.set_version(300);
  // Command(0x1234) appears as 0x12 0x34, which pins the big-endian order of the command field,
  // and the 0xAA in front shows the frame is appended after what the buffer already held.
  ASSERT_OK(EncodePB(buf, Command(0x1234), req));
  const std::string payload = req.SerializeAsString();
  // Pinning the payload at 6 bytes makes the last length byte of the expected frame a known value.
  ASSERT_EQ(payload.size(), 6u);
  Bytes want = {0xAA, 0x12, 0x34, 0, 0, 0, 6};
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(buf, want);
}

TEST(EncodingTest, BatchDecodesFrameByFrame) {
  Bytes buf;
  quexa::kms::KeyStatusRequest a;
  a.set_name("first");
  quexa::kms::KeyStatusRequest b;
  b.set_name("second");
  b.set_version(7);
  ASSERT_OK(EncodePB(buf, KeyStatus, a));
  // Remembered so the view returned by the first decode can be compared with the start of the
  // second frame.
  const size_t first = buf.size();
  ASSERT_OK(EncodePB(buf, KeyStatus, b));

  quexa::kms::KeyStatusRequest got;
  auto rest = DecodePB(buf, KeyStatus, got);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(got.name(), "first");
  // The rest is a view of exactly the second frame, not a copy.
  EXPECT_EQ(rest->data(), buf.data() + first);
  EXPECT_EQ(rest->size(), buf.size() - first);

  // Decoding again from the returned view walks the batch, and after the last frame the view is
  // empty.
  rest = DecodePB(*rest, KeyStatus, got);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(got.name(), "second");
  EXPECT_EQ(got.version(), 7u);
  EXPECT_TRUE(rest->empty());
}

TEST(EncodingTest, DecodeErrors) {
  quexa::kms::KeyStatusRequest msg;
  const std::string type = "quexa.kms.KeyStatusRequest";
  struct Case {
    std::string name;
    Bytes input;
    Command want;
    bool withMessage;
    Bytes data;
    std::string reason;
  };
  // Data holds the whole input when the frame is too short or its length runs past the end. It
  // holds only the six header bytes once the header has been read and then the command mismatches
  // or a payload arrives with no message to fill. Type is empty when no message is given.
  const Case cases[] = {
      {"short", {0, 204, 0, 0, 0}, KeyStatus, true, {0, 204, 0, 0, 0}, "invalid command format"},
      {"empty", {}, KeyStatus, true, {}, "invalid command format"},
      {"wrong command",
       {0, 204, 0, 0, 0, 0},
       KeyCreate,
       true,
       {0, 204, 0, 0, 0, 0},
       "received command KEY:STATUS"},
      {"unnamed command found",
       {0, 203, 0, 0, 0, 0, 9},
       KeyCreate,
       true,
       {0, 203, 0, 0, 0, 0},
       "received command !INVALID:203"},
      {"length overflow",
       {0, 204, 0, 0, 0, 5, 1, 2},
       KeyStatus,
       true,
       {0, 204, 0, 0, 0, 5, 1, 2},
       "invalid length for received arguments"},
      {"huge length",
       {0, 204, 0xff, 0xff, 0xff, 0xff},
       KeyStatus,
       true,
       {0, 204, 0xff, 0xff, 0xff, 0xff},
       "invalid length for received arguments"},
      {"payload without message",
       {0, 3, 0, 0, 0, 2, 8, 1},
       ClusterStatus,
       false,
       {0, 3, 0, 0, 0, 2},
       "invalid command arguments"},
  };
  // For every case the failure must be a DecodeError with matching fields, and the error's message
  // must be the DecodeError's own text with no status attached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rest = DecodePB(c.input, c.want, c.withMessage ? &msg : nullptr);
    ASSERT_FALSE(rest);
    const DecodeError* d = DecodeErrorOf(rest.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Cmd, c.want);
    EXPECT_EQ(d->Data, c.data);
    EXPECT_EQ(d->Type, c.withMessage ? type : "");
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(rest.error().Message(), d->Message());
    EXPECT_FALSE(rest.error().HasStatus());
  }
}

TEST(EncodingTest, DecodeErrorTexts) {
  quexa::kms::KeyStatusRequest msg;
  Bytes five = {0, 204, 0, 0, 5};
  // Five bytes are one short of a header, so the whole input is printed in decimal between
  // brackets.
  auto r = DecodePB(five, KeyStatus, msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cmds: failed to decode command KEY:STATUS with [0 204 0 0 5] into value of type "
            "quexa.kms.KeyStatusRequest: invalid command format");

  Bytes header = {0, 204, 0, 0, 0, 0};
  r = DecodePB(header, KeyCreate, msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cmds: failed to decode command KEY:CREATE with [0 204 0 0 0 0] into value of type "
            "quexa.kms.KeyStatusRequest: received command KEY:STATUS");

  // The forms without data, as built by callers that know no bytes.
  DecodeError noData{.Cmd = KeyCreate, .Data = {}, .Type = "T", .Reason = "why"};
  EXPECT_EQ(noData.Message(),
            "cmds: failed to decode command KEY:CREATE into value of type T: why");
  // A default Command drops the command name from the text, just as empty Data drops the bracketed
  // bytes.
  noData.Cmd = Command();
  EXPECT_EQ(noData.Message(), "cmds: failed to decode command into value of type T: why");
  // An empty Type prints as <nil>, and a command with no name prints as !INVALID followed by its
  // number.
  DecodeError noType{.Cmd = KeyImport, .Data = {0, 203}, .Type = "", .Reason = "x"};
  EXPECT_EQ(MakeDecodeError(noType).Message(),
            "cmds: failed to decode command !INVALID:203 with [0 203] into value of type <nil>: x");
}

TEST(EncodingTest, HeaderOnlyFrameWithoutMessage) {
  // Two six-byte headers with zero length, the second carrying command number 1. Decoding without
  // a message accepts the first because its payload is empty.
  Bytes buf = {0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto rest = DecodePB(buf, ClusterStatus, nullptr);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 6u);
  // Byte 1 of the rest is the low command byte of the second header, so the view starts exactly at
  // the second frame.
  EXPECT_EQ((*rest)[1], 1);
}

TEST(EncodingTest, InvalidPayloadIsPlainDecoderError) {
  // Field 1 as length-delimited with a length running past the payload.
  Bytes buf = {0, 204, 0, 0, 0, 2, 0x0a, 0x05};
  quexa::kms::KeyStatusRequest msg;
  auto rest = DecodePB(buf, KeyStatus, msg);
  ASSERT_FALSE(rest);
  // The framing here is valid, so the parser's failure is not wrapped as a DecodeError, though its
  // text still names the message type.
  EXPECT_EQ(DecodeErrorOf(rest.error()), nullptr);
  EXPECT_NE(rest.error().Message().find("quexa.kms.KeyStatusRequest"), std::string::npos);
}

TEST(EncodingTest, UnknownFieldsAreKept) {
  // Field 15 (varint 1) is unknown to KeyStatusRequest.
  Bytes buf = {0, 204, 0, 0, 0, 2, 0x78, 0x01};
  quexa::kms::KeyStatusRequest msg;
  auto rest = DecodePB(buf, KeyStatus, msg);
  ASSERT_TRUE(rest) << rest.error().Message();
  // Serializing again yields the same two bytes, so the unknown field survived the parse.
  EXPECT_EQ(msg.SerializeAsString(), std::string("\x78\x01", 2));
}

// A minimal in-memory type to exercise Encode/Decode.
struct Named {
  using Proto = quexa::kms::KeyStatusRequest;
  std::string name;
  // Counts CleansePB calls across a test and is reset at the start of the test that reads it.
  static inline int cleansed = 0;

  // Fails for the name "bad" so the test can see a conversion error before any bytes are written.
  Error MarshalPB(Proto& m) const {
    if (name == "bad") return Error::New("cannot convert");
    m.set_name(name);
    return {};
  }
  // Rejects any nonzero version, which lets a test feed a frame that decodes fine but then fails
  // conversion.
  Error UnmarshalPB(const Proto& m) {
    if (m.version() != 0) return Error::New("version not allowed");
    name = m.name();
    return {};
  }
  // Called on each temporary message that Encode and Decode use, and here it only counts.
  static void CleansePB(Proto&) { ++cleansed; }
};

TEST(EncodingTest, EncodeDecodeThroughConversions) {
  Bytes buf = {1, 2, 3};
  Named::cleansed = 0;
  Error err = Encode(buf, KeyStatus, Named{"bad"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot convert");
  // The failed conversion leaves the buffer as it was, with no partial frame appended.
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));

  buf.clear();
  ASSERT_OK(Encode(buf, KeyStatus, Named{"alpha"}));
  ASSERT_OK(Encode(buf, KeyStatus, Named{"beta"}));
  Named got;
  auto rest = Decode(buf, KeyStatus, got);
  ASSERT_TRUE(rest);
  EXPECT_EQ(got.name, "alpha");
  rest = Decode(*rest, KeyStatus, got);
  ASSERT_TRUE(rest);
  EXPECT_EQ(got.name, "beta");
  EXPECT_TRUE(rest->empty());

  // A conversion error on the way in is returned as is.
  quexa::kms::KeyStatusRequest withVersion;
  withVersion.set_version(1);
  buf.clear();
  ASSERT_OK(EncodePB(buf, KeyStatus, withVersion));
  rest = Decode(buf, KeyStatus, got);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Message(), "version not allowed");

  // A framing error too.
  rest = Decode(buf, KeyCreate, got);
  ASSERT_FALSE(rest);
  EXPECT_NE(DecodeErrorOf(rest.error()), nullptr);

  // Encode ran three times and Decode four times. The count of seven includes the failed
  // conversions on both sides and the framing error, so each call cleansed one temporary message.
  EXPECT_EQ(Named::cleansed, 7);  // every temporary message, whatever the outcome
}

}  // namespace
}  // namespace kyrix::cmds
