// What the examples share: opening a client from the environment, and the sealed data key
// files of the envelope examples.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include <kyrix/kyrix.h>

namespace examples {

// A client from QUEXA_KMS_SERVER and QUEXA_KMS_API_KEY, trusting the certificates of the PEM
// file (or directory) named by KYRIX_CA_FILE in addition to the system's roots.
inline kyrix::StatusOr<kyrix::Client> OpenClient() {
  kyrix::StatusOr<kyrix::ClientOptions> opts = kyrix::ClientOptions::FromEnvironment();
  if (!opts.ok()) return opts.status();
  if (const char* ca = std::getenv("KYRIX_CA_FILE"); ca != nullptr) opts->ca_file = ca;
  return kyrix::Client::Open(*opts);
}

inline int Fail(const std::string& what, const kyrix::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), s.ToString().c_str());
  return 1;
}

// The associated data that binds a data key to the file it protects: the KMS opens the sealed
// key only when it is presented with the same text, so a sealed key copied next to another
// file is useless there.
inline kyrix::Bytes FileContext(const std::string& data_file) {
  const std::string name = data_file.substr(data_file.find_last_of('/') + 1);
  const std::string text = "kyrix-example-envelope:" + name;
  return kyrix::Bytes(text.begin(), text.end());
}

// The sealed data key stored beside a data file as "<file>.key": the version of the KMS key
// that sealed it and the sealed bytes in hex, one per line.
inline std::string KeyFile(const std::string& data_file) { return data_file + ".key"; }

inline bool WriteSealedKey(const std::string& path, const kyrix::Ciphertext& sealed) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "version " + std::to_string(sealed.version) + "\nsealed ";
  for (unsigned char b : sealed.bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text.push_back('\n');
  // Written next to the target and renamed over it, so a crash never leaves half a key.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

inline bool ReadSealedKey(const std::string& path, kyrix::Ciphertext& sealed) {
  std::ifstream in(path, std::ios::binary);
  std::string word, hex;
  long long version = 0;
  if (!(in >> word >> version) || word != "version" || version <= 0) return false;
  if (!(in >> word >> hex) || word != "sealed" || hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  kyrix::Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  sealed.version = version;
  sealed.bytes = std::move(bytes);
  return true;
}

}  // namespace examples
