// "cluster.json" files from arbitrary bytes. A definition that reads must write, and the written
// file must read back to the same definition.

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "kms/addr.h"
#include "kms/cluster.h"
#include "quiet_protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  fuzz::Input in(data, size);
  const std::string file = fuzz::WriteScratch("cluster.json", in.Text());
  auto cluster = kms::ReadCluster(file);
  if (!cluster) return 0;
  // Only addresses with numeric ports print to a text that reads back (see addr_fuzz.cpp); the
  // file's reader does not check ports.
  for (const auto& [id, addr] : *cluster) {
    if (!kms::ParsePort(addr.Port())) return 0;
  }

  const std::string written = (fuzz::ScratchDir() / "written.json").string();
  std::error_code ec;
  std::filesystem::remove(written, ec);
  Error err = kms::WriteCluster(written, *cluster);
  FUZZ_CHECK(!err, "a definition that reads does not write: %s", err.Message().c_str());
  auto again = kms::ReadCluster(written);
  FUZZ_CHECK(again.has_value(), "a written definition does not read: %s",
             again.error().Message().c_str());
  FUZZ_CHECK(*again == *cluster, "definition changed on a round trip");
  return 0;
}
