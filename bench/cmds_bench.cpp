// Batch framing and message conversions: what every KMS request pays to decode its frames and
// every response to encode its results.
#include <benchmark/benchmark.h>

#include <vector>

#include "cmds/encoding.h"
#include "messages/request.h"
#include "messages/response.h"
#include "request.pb.h"
#include "response.pb.h"

namespace kyrix {
namespace {

namespace pb = quexa::kms;

// Builds an encryption request whose plaintext is size bytes of one repeated byte, under a fixed
// name and fixed associated data, so the two Args differ only in plaintext length.
pb::EncryptRequest encryptMessage(size_t size) {
  pb::EncryptRequest m;
  m.set_name("bench-key");
  m.set_plaintext(std::string(size, 'p'));
  m.set_associateddata("kyrix-load");
  return m;
}

// Times the framing of one encryption request. out is cleared but not released, so after the first
// iteration its capacity is reused and the loop measures encoding rather than vector growth.
void BM_EncodeFrame(benchmark::State& state) {
  const auto m = encryptMessage(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    // EncodePB appends a frame to out and returns an error that is truthy on failure. That is why
    // out is cleared before each call.
    if (cmds::EncodePB(out, cmds::KeyEncrypt, m)) state.SkipWithError("encode failed");
    // Keeping the buffer observable stops the compiler from discarding the encode as dead code.
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(4096);

// The frame is built once before the loop, and every iteration parses it into the same message.
// Only decoding is timed.
void BM_DecodeFrame(benchmark::State& state) {
  std::vector<uint8_t> frame;
  // A failed set-up aborts, because there would be no frame to decode.
  if (cmds::EncodePB(frame, cmds::KeyEncrypt, encryptMessage(static_cast<size_t>(state.range(0)))))
    std::abort();
  pb::EncryptRequest m;
  for (auto _ : state) {
    // DecodePB is falsy on failure; otherwise it holds the unread bytes after the frame, which for
    // a single frame is empty.
    auto rest = cmds::DecodePB(frame, cmds::KeyEncrypt, &m);
    if (!rest) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rest);
  }
}
BENCHMARK(BM_DecodeFrame)->Arg(64)->Arg(4096);

// A batch of 100 encryption frames, decoded one message per frame as the server does.
void BM_DecodeBatch100(benchmark::State& state) {
  // EncodePB appends, so the loop below leaves 100 identical frames back to back in body.
  std::vector<uint8_t> body;
  const auto m = encryptMessage(64);
  for (int i = 0; i < 100; ++i) {
    if (cmds::EncodePB(body, cmds::KeyEncrypt, m)) std::abort();
  }
  // The messages are allocated once, so the timed loop reuses their storage instead of
  // constructing 100 messages per iteration.
  std::vector<pb::EncryptRequest> msgs(100);
  for (auto _ : state) {
    // Each iteration starts again at the front of the whole body.
    std::span<const uint8_t> rest = body;
    for (auto& msg : msgs) {
      // Each call consumes one frame and returns what follows it, so the 100th call leaves
      // nothing.
      auto next = cmds::DecodePB(rest, cmds::KeyEncrypt, &msg);
      if (!next) state.SkipWithError("decode failed");
      rest = *next;
    }
    benchmark::DoNotOptimize(msgs.data());
  }
  // Counting frames as items reports a per-message cost: 1000 iterations are reported as 100000
  // items.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeBatch100);

// The typed path of the client library: convert the in-memory request, frame it, and decode
// the typed response.
void BM_EncodeTypedEncryptRequest(benchmark::State& state) {
  messages::EncryptRequest req;
  req.Name = "bench-key";
  req.Plaintext.assign(64, 'p');
  req.AssociatedData = {'a', 'd'};
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    // The typed request goes through Encode rather than EncodePB, so the timing includes the
    // conversion to the wire message as well as the framing.
    if (cmds::Encode(out, cmds::KeyEncrypt, req)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeTypedEncryptRequest);

void BM_DecodeTypedEncryptResponse(benchmark::State& state) {
  pb::EncryptResponse m;
  m.set_version(1);
  // A ciphertext of 108 bytes, a 64-byte plaintext plus 44 more.
  m.set_ciphertext(std::string(64 + 44, 'c'));
  std::vector<uint8_t> frame;
  if (cmds::EncodePB(frame, cmds::KeyEncrypt, m)) std::abort();
  for (auto _ : state) {
    // resp is declared inside the loop, so each iteration decodes into a fresh object and also
    // pays for its construction and destruction.
    messages::EncryptResponse resp;
    auto rest = cmds::Decode(frame, cmds::KeyEncrypt, resp);
    if (!rest) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_DecodeTypedEncryptResponse);

void BM_KeyStatusResponseRoundTrip(benchmark::State& state) {
  messages::KeyStatusResponse resp;
  resp.Name = "bench-key";
  resp.Version = 3;
  resp.Type = crypto::SecretKeyType::AES256;
  // The timestamp is taken once, so every iteration encodes the same value.
  resp.CreatedAt = std::chrono::system_clock::now();
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    frame.clear();
    if (cmds::Encode(frame, cmds::KeyStatus, resp)) state.SkipWithError("encode failed");
    // back is a fresh object each iteration, so no fields are left over from the previous decode.
    messages::KeyStatusResponse back;
    if (!cmds::Decode(frame, cmds::KeyStatus, back)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_KeyStatusResponseRoundTrip);

}  // namespace
}  // namespace kyrix

BENCHMARK_MAIN();
