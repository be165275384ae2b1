// "/v1/db": the node's database as a whole.
//
// GET (the node's administrator only) streams a consistent copy of the database file, gzip
// compressed when the client accepts gzip, under the node state's shared lock and one read
// transaction for the whole transfer. PUT (the cluster key only) replaces the database with the
// uploaded copy under the exclusive lock: the upload is written to "kms.db.restore", synced and
// proven to be a database this node can unseal before the current database is closed; the
// node state's root key, last commit and cluster ID change only once the new database is open
// and initialized. Other methods get 405.
//
// If a failure strikes after the current database was closed: before the rename the old file is
// opened again and the node goes on as before; after the rename (the old file is gone) the
// node keeps running with a closed database, so requests that need it fail until it is
// restarted. Either way the client gets 500 "failed to restore state".
#pragma once

#include <memory>

#include "api/request.h"

namespace kyrix::server {

class serverState;

// The handler of "/v1/db", bound to s (which must outlive it). Thread-safe.
std::shared_ptr<api::Handler> NewDBHandler(serverState& s);

}  // namespace kyrix::server
