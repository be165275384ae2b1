// The route table of a node.
#pragma once

#include <memory>

#include "api/mux.h"

namespace kyrix::server {

class serverState;

// A multiplexer holding every route of the node, bound to s.
std::shared_ptr<const api::Mux> NewRouter(serverState& s);

}  // namespace kyrix::server
