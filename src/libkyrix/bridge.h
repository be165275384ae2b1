// For the kyrix tool only: a public Client over a client the tool has set up itself (with the
// trust of its own directory and its profile certificate), whose operations all derive their
// context from parent, so that the tool's interrupt cancels them (kCancelled).
#pragma once

#include <memory>

#include "base/context.h"
#include "client/client.h"
#include "kyrix/client.h"

namespace kyrix::libkyrix {

kyrix::Client FromInternal(std::shared_ptr<client::Client> c, Context parent);

}  // namespace kyrix::libkyrix
