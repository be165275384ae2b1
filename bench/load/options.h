// What a load run does: its operations, their mix and the shape of the load.
//
// Plain values; parsing functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kyrix::load {

// The operations the generator can send; each request carries Batch frames of one operation.
enum class Op {
  Encrypt,   // KEY:ENCRYPT of a plaintext of the configured size
  Decrypt,   // KEY:DECRYPT of a ciphertext made once before the run
  Generate,  // KEY:GENERATE of a 32-byte data key
  Status,    // KEY:STATUS
  Create,    // KEY:CREATE of a new key per frame (a durable, replicated write)
};

// "encrypt", "decrypt", "generate", "status", "create".
std::string_view OpName(Op op);
Result<Op> ParseOp(std::string_view name);

struct MixEntry {
  Op Operation;
  double Weight = 0;  // relative; normalized by the sum of all weights
};

// "encrypt" or "encrypt=70,decrypt=30": operations with relative weights (a missing weight is
// 1). Fails on unknown names, repeated names, negative or non-numeric weights and a zero sum.
Result<std::vector<MixEntry>> ParseMix(std::string_view text);

// "10s", "250ms", "1.5s", "2m", "100us": a non-negative duration with a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

struct Options {
  // Nodes as "host:port" (an "https://" prefix is allowed); connections are spread over them.
  std::vector<std::string> Servers;
  // Raw mode: the same HTTP request is sent to this HTTPS URL and any 200 counts as success.
  std::string RawURL;
  std::string APIKey;      // "k2:..." text; required except in raw mode
  std::string CAFile;      // PEM file or directory of trusted server roots
  bool Insecure = false;   // no server verification
  std::string ServerName;  // name to send and check instead of each URL's host

  std::string Enclave = "bench";
  std::string Key = "bench";
  std::vector<MixEntry> Mix = {{Op::Encrypt, 1}};
  size_t Connections = 16;
  // 0: HTTP/1.1, one request at a time on each connection. N > 0: HTTP/2, each connection
  // carrying N concurrent streams (Connections x N requests in flight).
  size_t Streams = 0;
  // Event-loop threads of the connections (which are spread over them). The client library uses
  // a thread per connection (or stream) instead.
  size_t Threads = 1;
  size_t PlaintextSize = 64;
  size_t Batch = 1;  // frames per request

  std::chrono::nanoseconds Duration = std::chrono::seconds(10);
  uint64_t Requests = 0;  // when not 0: stop after this many measured requests
  std::chrono::nanoseconds Warmup = std::chrono::seconds(1);
  double Rate = 0;  // requests/s over all connections; 0: as fast as answers come
  // A request unanswered this long fails, and its connection is dialled again.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);

  // Through the client library (typed requests, decoded results) instead of prepared bytes.
  bool ViaClient = false;
  // Create the enclave and the key before the run when missing.
  bool Setup = true;
  // A local server process whose CPU time and resident memory are sampled during the run.
  int ServerPID = 0;
};

// Checks the combination of options; the first problem found.
Error Validate(const Options& o);

}  // namespace kyrix::load
