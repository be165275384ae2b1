#include <openssl/crypto.h>

#include "cli/main.h"

int main(int argc, char** argv) {
  // Commands end with exit() while client and server threads may still be inside OpenSSL (an
  // interrupted request, for one). OpenSSL's own exit handler would free its global state under
  // them; the process's memory goes back to the system at exit anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return kyrix::cli::Main(argc, argv);
}
