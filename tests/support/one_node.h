// One node's state as the server builds it, without a server process: for tests, fuzz targets
// and benchmarks that call the handlers directly. The node has a fresh database, a software
// HSM, a cluster key of its own, and is the leader of a cluster of one.
//
// Header-only, so that the fuzz and benchmark builds use it without the test support library.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "kms/addr.h"
#include "kms/hsm.h"
#include "kms/state.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "server/state.h"

namespace kyrix::testing {

class OneNode {
 public:
  // Initialises the node's database in dir, an existing directory; admin is its administrator.
  static Result<std::unique_ptr<OneNode>> New(const std::string& dir, const mtls::Identity& admin) {
    auto hsm = kms::GenerateSoftHSM();
    if (!hsm) return Fail(hsm.error());
    if (Error err = kms::Init(dir, "127.0.0.1", "7373")) return Fail(err);
    const kms::Addr addr("127.0.0.1", "7373");
    auto soft = std::make_shared<kms::SoftHSM>(*hsm);
    auto loaded = kms::LoadNode(Context::Background(), dir, addr, *soft);
    if (!loaded) return Fail(loaded.error());
    auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    if (!key) return Fail(key.error());

    std::unique_ptr<OneNode> n(new OneNode);
    kms::State& st = n->State;
    st.Addr = addr;
    st.Path = dir;
    st.Signals = kms::SignalQueue::Create();
    st.RootKey = loaded->RootKey;
    st.ClusterID = loaded->ClusterID;
    st.DB = std::move(loaded->DB);
    st.Cluster = loaded->Cluster;
    st.Commit = loaded->Commit;
    st.ID = loaded->ID;
    st.LeaderID = loaded->ID;
    st.Role = kms::NodeRole::Leader;
    st.Admin = admin;
    n->Server =
        std::make_unique<server::serverState>(st, Context::WithCancel(Context::Background()));
    n->Server->apiKey = std::make_shared<mtls::ECDSAPrivateKey>(std::move(*key));
    n->Server->hsm = soft;
    n->HSM = std::move(soft);
    return n;
  }

  OneNode(const OneNode&) = delete;
  OneNode& operator=(const OneNode&) = delete;

  // State is referenced by Server: a OneNode never moves.
  kms::State State;
  std::unique_ptr<server::serverState> Server;
  std::shared_ptr<kms::SoftHSM> HSM;

 private:
  OneNode() = default;
};

}  // namespace kyrix::testing
