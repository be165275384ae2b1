// A start-up check that every record of a node's database can still be read.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "store/db.h"

namespace kyrix::kms {

// Decrypts and decodes every record once: each enclave's record with rootKey, and the keys,
// identities, policies and secrets of the enclave with its key. Values are authenticated, so a
// damaged byte anywhere shows here, naming the record, instead of later as a client's 400
// "invalid ciphertext". Enclaves are verified in parallel, each thread in a read transaction of
// its own; the error returned is the one a single walk in name order would meet first. Once ctx
// has ended no further enclave is started and ctx's error is returned.
Error VerifyRecords(store::DB& db, const crypto::SecretKey& rootKey,
                    const Context& ctx = Context::Background());

}  // namespace kyrix::kms
