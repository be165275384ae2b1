// The API errors that several parts of the system report and test for.
//
// Each function returns the same constant on every call; compare with Is() or ==, which match
// by status and message, so an equal error built elsewhere (for example by a client from an
// error reply) compares equal too. Thread-safe.
#pragma once

#include "base/error.h"

namespace kyrix::messages {

// 403 "access denied: insufficient permissions": every refusal of access.
const Error& ErrAccessDenied();
// 409 "enclave already exists".
const Error& ErrEnclaveExists();
// 404 "enclave does not exist".
const Error& ErrEnclaveNotFound();
// 409 "key already exists".
const Error& ErrKeyExists();
// 404 "key does not exist".
const Error& ErrKeyNotFound();
// 404 "policy does not exist".
const Error& ErrPolicyNotFound();
// 404 "identity does not exist".
const Error& ErrIdentityNotFound();
// 400 "invalid ciphertext"; the very constant of the crypto module.
const Error& ErrInvalidCiphertext();

}  // namespace kyrix::messages
