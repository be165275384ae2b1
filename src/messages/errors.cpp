#include "messages/errors.h"

#include "crypto/secret_key.h"

namespace kyrix::messages {

const Error& ErrAccessDenied() {
  static const Error err = Error::Status(403, "access denied: insufficient permissions");
  return err;
}

const Error& ErrEnclaveExists() {
  static const Error err = Error::Status(409, "enclave already exists");
  return err;
}

const Error& ErrEnclaveNotFound() {
  static const Error err = Error::Status(404, "enclave does not exist");
  return err;
}

const Error& ErrKeyExists() {
  static const Error err = Error::Status(409, "key already exists");
  return err;
}

const Error& ErrKeyNotFound() {
  static const Error err = Error::Status(404, "key does not exist");
  return err;
}

const Error& ErrPolicyNotFound() {
  static const Error err = Error::Status(404, "policy does not exist");
  return err;
}

const Error& ErrIdentityNotFound() {
  static const Error err = Error::Status(404, "identity does not exist");
  return err;
}

const Error& ErrInvalidCiphertext() { return crypto::ErrInvalidCiphertext(); }

}  // namespace kyrix::messages
