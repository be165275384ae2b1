// A generated node database for start-up measurements: many keys in many enclaves, written
// straight into a data directory by the same replicated commands the server applies, without
// the server (populating through requests takes one durable commit per key).
//
// Thread safety: GenerateNode blocks the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kyrix::load {

struct GenerateOptions {
  std::string Dir;                  // data directory; must not hold a database yet
  std::string Address;              // HOST:PORT of the node that will serve it
  std::string HSMKey;               // the software HSM secret ("hsm:aes256:...")
  uint64_t Enclaves = 10000;        // enclaves gen-000000...
  uint64_t Keys = 1000000;          // keys key-000000..., spread evenly over the enclaves
  uint64_t PerTransaction = 20000;  // keys per write transaction
};

struct GenerateReport {
  uint64_t Enclaves = 0;
  uint64_t Keys = 0;
  double Seconds = 0;
  uint64_t FileBytes = 0;
};

// Prepares Dir as a one-node data directory, starts it as the server would (root key, cluster
// information) and fills it. Fails when Dir already holds a database.
Result<GenerateReport> GenerateNode(const GenerateOptions& o);

}  // namespace kyrix::load
