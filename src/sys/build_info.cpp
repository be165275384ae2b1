/*
 * Builds the build record from compile-time macros and the linked OpenSSL, and names the target
 * system and architecture. compute assembles the record; ReadBinaryInfo keeps it in a
 * function-local static, so it is built on the first call and every later call returns that same
 * record. C++ makes that first initialisation thread-safe. OS and Arch are fixed when the file is
 * compiled.
 */
#include "sys/build_info.h"

#include <openssl/crypto.h>

#include "kyrix_build.h"

namespace kyrix::sys {

namespace {

// A null pointer and an empty string both become the placeholder, so no field of the record is
// left empty.
std::string orUnknown(const char* s) { return s && *s ? s : "<unknown>"; }

BinaryInfo compute() {
  BinaryInfo info;
  info.Version = orUnknown(KYRIX_VERSION);
  info.CommitID = orUnknown(KYRIX_COMMIT);
#if __cplusplus > 202002L
  // Any standard newer than C++20 is reported as c++23; C++20 and anything older fall to the
  // branch below.
  std::string cxx = "c++23";
#else
  std::string cxx = "c++20";
#endif
#if defined(_GLIBCXX_RELEASE)
  cxx += " libstdc++" + std::to_string(_GLIBCXX_RELEASE);
#endif
  // The crypto module is always the system OpenSSL; report which one is linked.
  info.Runtime = cxx + " " + OpenSSL_version(OPENSSL_VERSION);
#if defined(__clang__)
  info.Compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  info.Compiler = "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                  std::to_string(__GNUC_PATCHLEVEL__);
#else
  info.Compiler = "<unknown>";
#endif
  return info;
}

}  // namespace

Result<BinaryInfo> ReadBinaryInfo() {
  static const BinaryInfo info = compute();
  return info;
}

std::string OS() { return "linux"; }

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace kyrix::sys
