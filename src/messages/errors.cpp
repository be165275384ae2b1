/*
 * Each error is a function-local static, built on the first call (once, even when several threads
 * call at the same time, per C++11 rules for static locals) and then returned by reference, so
 * every caller gets the same object.
 */
#include "messages/errors.h"

#include "base/status.h"
#include "crypto/secret_key.h"

namespace kyrix::messages {

const Error& ErrAccessDenied() {
  static const Error err =
      Error::Status(status::Forbidden, "access denied: insufficient permissions");
  return err;
}

const Error& ErrEnclaveExists() {
  static const Error err = Error::Status(status::Conflict, "enclave already exists");
  return err;
}

const Error& ErrEnclaveNotFound() {
  static const Error err = Error::Status(status::NotFound, "enclave does not exist");
  return err;
}

const Error& ErrKeyExists() {
  static const Error err = Error::Status(status::Conflict, "key already exists");
  return err;
}

const Error& ErrKeyNotFound() {
  static const Error err = Error::Status(status::NotFound, "key does not exist");
  return err;
}

const Error& ErrPolicyNotFound() {
  static const Error err = Error::Status(status::NotFound, "policy does not exist");
  return err;
}

const Error& ErrIdentityNotFound() {
  static const Error err = Error::Status(status::NotFound, "identity does not exist");
  return err;
}

// Forwards to the crypto module, so both names return one and the same object rather than two
// equal ones.
const Error& ErrInvalidCiphertext() { return crypto::ErrInvalidCiphertext(); }

}  // namespace kyrix::messages
