#include <cstdio>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <openssl/crypto.h>

#include "cli/main.h"

namespace {

// Protobuf reports a malformed message (invalid UTF-8 in a string field, say) on stderr as well
// as by failing the parse. Every failed parse is reported by our own code with its context, so
// a refused database or request does not print the library's line first; only a fatal message,
// which the library aborts after, is still shown.
void protobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& msg) {
  if (level != google::protobuf::LOGLEVEL_FATAL) return;
  std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", file, line, msg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Commands end with exit() while client and server threads may still be inside OpenSSL (an
  // interrupted request, for one). OpenSSL's own exit handler would free its global state under
  // them; the process's memory goes back to the system at exit anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  google::protobuf::SetLogHandler(&protobufLog);
  return kyrix::cli::Main(argc, argv);
}
