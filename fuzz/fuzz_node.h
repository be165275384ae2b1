// A one-node cluster with a real database in the fuzz scratch directory, leader of itself,
// administered by `admin`: the node state that server handlers run against in the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "fuzz_support.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "mtls/private_key.h"
#include "server/state.h"
#include "support/one_node.h"

namespace kyrix::fuzz {

#define MUST(expr)                                                     \
  do {                                                                 \
    if (Error err_ = (expr)) {                                         \
      std::fprintf(stderr, "%s: %s\n", #expr, err_.Message().c_str()); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

// A node in a scratch directory of this run (see tests/support/one_node.h).
struct OneNode {
  std::unique_ptr<testing::OneNode> node;
  kms::State& state;
  std::unique_ptr<server::serverState>& s;

  explicit OneNode(const mtls::Identity& admin)
      : node(make(admin)), state(node->State), s(node->Server) {}

 private:
  static std::unique_ptr<testing::OneNode> make(const mtls::Identity& admin) {
    const std::filesystem::path dir = ScratchDir() / "node";
    std::filesystem::create_directories(dir);
    auto n = testing::OneNode::New(dir.string(), admin);
    MUST(n ? Error() : n.error());
    return std::move(*n);
  }
};

}  // namespace kyrix::fuzz
