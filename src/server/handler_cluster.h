// Operation handlers of the cluster commands (CLUSTER:ADDNODE, CLUSTER:REMOVENODE, CLUSTER:EDIT,
// CLUSTER:STATUS), dispatched by the KMS endpoint for the administrator identity only. They
// follow the handler shapes of handler_kms.h: writes return the result of serverState::apply,
// clusterStatus appends one ClusterStatusResponse frame to `out`.
#pragma once

#include "api/pool.h"
#include "api/request.h"
#include "base/error.h"
#include "messages/request.h"
#include "server/state.h"

namespace kyrix::server {

Error addClusterNode(serverState& s, api::Request& r, const messages::AddClusterNodeRequest& req);
Error removeClusterNode(serverState& s, api::Request& r,
                        const messages::RemoveClusterNodeRequest& req);
Error editCluster(serverState& s, api::Request& r, const messages::EditClusterRequest& req);
Error clusterStatus(serverState& s, api::Buffer& out, api::Request& r,
                    const messages::ClusterStatusRequest& req);

}  // namespace kyrix::server
