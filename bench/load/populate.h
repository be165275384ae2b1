// Filling a node for scale measurements (many enclaves, many keys in one enclave, many versions
// of one key) and timing a walk over a big key listing through the client library's iterator.
//
// The server takes one write per request and commits each durably, so the throughput of
// populating comes from concurrent connections. A run resumes where an earlier one stopped:
// item names are derived from an index, the names already present are listed before writing,
// and a 409 answer ("already exists") counts as done.
//
// Thread safety: Populate, WriteAll and ListAllKeys block the calling thread; the client may be
// shared with other threads. Progress callbacks run on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "messages/request.h"

namespace kyrix::load {

struct PopulateOptions {
  std::string Enclave = "bench";  // holds the keys and the key with many versions
  std::string Key = "bench";      // the key that receives Versions versions
  std::string Prefix = "scale-";  // of the created enclaves and keys (ItemName)
  uint64_t Versions = 0;          // versions the key holds in the end
  uint64_t Keys = 0;              // keys Prefix000000... the enclave holds in the end
  uint64_t Enclaves = 0;          // enclaves Prefix000000... that exist in the end
  size_t Connections = 16;        // concurrent writers
  std::chrono::nanoseconds ProgressEvery = std::chrono::seconds(2);
};

// The first problem with o: no writer, more versions than a key can hold, or a name the server
// would refuse.
Error ValidatePopulate(const PopulateOptions& o);

// The name of item i: prefix followed by i in at least six decimal digits, so names sort in
// index order and a later run with a larger count keeps the names of an earlier one.
std::string ItemName(std::string_view prefix, uint64_t i);

struct PhaseReport {
  std::string What;        // "versions", "keys" or "enclaves"
  uint64_t Target = 0;     // items wanted in the end
  uint64_t Present = 0;    // found before this run wrote anything
  uint64_t Written = 0;    // created by this run
  uint64_t Conflicts = 0;  // answered 409 "already exists": made meanwhile, counted as done
  double Seconds = 0;      // of the writing

  double PerSec() const { return Seconds > 0 ? Written / Seconds : 0; }
};

// Progress of one phase: items done (present ones included) of the target, after `seconds`
// of writing, of which `written` by this run.
using PopulateProgress = std::function<void(const PhaseReport& sofar)>;

// Brings the node of c to the sizes of o, in the order versions, keys, enclaves, creating the
// enclave o.Enclave first when keys or versions are wanted. Phases with a zero count are
// skipped. A failed request ends the run with its error, naming the phase and how far it got;
// running again continues from there.
Result<std::vector<PhaseReport>> Populate(const Context& ctx, client::Client& c,
                                          const PopulateOptions& o,
                                          const PopulateProgress& progress = {});

// ---- the concurrent writer under Populate ----

enum class WriteOutcome {
  Written,  // the item was created
  Exists,   // it was there already
};

using WriteFunc = std::function<Result<WriteOutcome>(const Context& ctx, uint64_t item)>;

struct WriteStats {
  uint64_t Written = 0;
  uint64_t Exists = 0;
  double Seconds = 0;
};

// Calls write once for each of items from `workers` threads until every item is done, a write
// fails (that failure is returned once the writes in flight have ended) or ctx ends (its error
// is returned). progress receives the running totals every `every` and once at the end.
Result<WriteStats> WriteAll(const Context& ctx, std::span<const uint64_t> items, size_t workers,
                            const WriteFunc& write, std::chrono::nanoseconds every,
                            const std::function<void(const WriteStats&)>& progress = {});

// ---- listing ----

struct ListReport {
  uint64_t Items = 0;
  uint64_t Pages = 0;  // listing requests made
  double Seconds = 0;
};

// Walks every key of the listing req describes (req.Enclave, prefix, page limit) with the
// client library's iterator, counting items and pages.
Result<ListReport> ListAllKeys(const Context& ctx, client::Client& c,
                               const messages::ListRequest& req);

}  // namespace kyrix::load
