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

namespace kyrix::fuzz {

#define MUST(expr)                                                     \
  do {                                                                 \
    if (Error err_ = (expr)) {                                         \
      std::fprintf(stderr, "%s: %s\n", #expr, err_.Message().c_str()); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

struct OneNode {
  kms::State state;
  std::unique_ptr<server::serverState> s;

  explicit OneNode(const mtls::Identity& admin) {
    const std::filesystem::path dir = ScratchDir() / "node";
    std::filesystem::create_directories(dir);
    auto hsm = kms::GenerateSoftHSM();
    MUST(hsm ? Error() : hsm.error());
    MUST(kms::Init(dir.string(), "127.0.0.1", "7373"));
    const kms::Addr addr("127.0.0.1", "7373");
    auto loaded = kms::LoadNode(Context::Background(), dir.string(), addr, *hsm);
    MUST(loaded ? Error() : loaded.error());
    state.Addr = addr;
    state.Path = dir.string();
    state.Signals = kms::SignalQueue::Create();
    state.RootKey = loaded->RootKey;
    state.ClusterID = loaded->ClusterID;
    state.DB = std::move(loaded->DB);
    state.Cluster = loaded->Cluster;
    state.Commit = loaded->Commit;
    state.ID = loaded->ID;
    state.LeaderID = loaded->ID;
    state.Role = kms::NodeRole::Leader;
    state.Admin = admin;

    s = std::make_unique<server::serverState>(state, Context::WithCancel(Context::Background()));
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    MUST(key ? Error() : key.error());
    s->apiKey = std::make_shared<mtls::ECDSAPrivateKey>(std::move(*key));
    s->hsm = std::make_shared<kms::SoftHSM>(*hsm);
  }
};

}  // namespace kyrix::fuzz
