// Version, liveness, readiness and node status.
#pragma once

#include <memory>

#include "api/request.h"
#include "base/error.h"
#include "messages/response.h"

namespace kyrix::server {

class serverState;

std::shared_ptr<api::Handler> NewVersionHandler(serverState& s);
std::shared_ptr<api::Handler> NewLiveHandler();
std::shared_ptr<api::Handler> NewReadyHandler(serverState& s);
// "/v1/rpc/status": the node's status, for callers holding the cluster key.
std::shared_ptr<api::Handler> NewStatusHandler(serverState& s);

// The status of this node; takes the node state's read lock.
Result<messages::ServerStatusResponse> serverStatus(serverState& s);

}  // namespace kyrix::server
