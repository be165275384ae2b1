// The predefined errors of the database operations, compared with Is() by status and message.
#pragma once

#include "base/error.h"

namespace kyrix::db {

// 409 "secret already exists".
const Error& ErrSecretExists();
// 422 "cannot create sysadmin within enclave".
const Error& ErrSysAdminInEnclave();
// 422 "cannot create sysadmin service account within enclave".
const Error& ErrSysAdminServiceAccount();
// 409 "identity is not a user".
const Error& ErrIdentityNotUser();
// 409 "identity is a service account".
const Error& ErrIdentityIsServiceAccount();
// 409 "secret key version limit exceeded: no more secret key versions available".
const Error& ErrKeyVersionLimit();
// 409 "too many secret key versions".
const Error& ErrTooManyKeyVersions();

}  // namespace kyrix::db
