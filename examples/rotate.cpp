// Key rotation with re-wrapping of stored data keys.
//
//   rotate ENCLAVE KEY DIR
//
// Adds a new version to KEY (new data keys are sealed by it from now on), then re-wraps every
// sealed data key in DIR ("*.key" beside the files of the envelope example) that an older
// version sealed: the KMS opens it with the old version and seals the same data key again with
// the new one. The data files are not touched: their data keys stay the same, only the
// wrapping changes. Each key file is replaced atomically, so a crash leaves every file either
// old or new; running the program again finishes the job (with one more version).
//
// Once every stored key is re-wrapped, the old versions can be deleted, after which whoever
// kept a copy of an old sealed key can no longer open it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rotate ENCLAVE KEY DIR\n");
    return 2;
  }
  const std::string enclave = argv[1], key = argv[2], dir = argv[3];
  kyrix::StatusOr<kyrix::Client> client = examples::OpenClient();
  if (!client.ok()) return examples::Fail("opening the client", client.status());

  if (kyrix::Status s = client->RotateKey(enclave, key); !s.ok()) {
    return examples::Fail("rotating " + key, s);
  }
  kyrix::StatusOr<kyrix::KeyInfo> latest = client->DescribeKey(enclave, key);
  if (!latest.ok()) return examples::Fail("reading " + key, latest.status());
  std::printf("%s/%s is now at version %lld\n", enclave.c_str(), key.c_str(),
              static_cast<long long>(latest->version));

  std::error_code ec;
  std::vector<std::string> keyFiles;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".key") keyFiles.push_back(e.path().string());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }

  int rewrapped = 0;
  for (const std::string& path : keyFiles) {
    const std::string dataFile = path.substr(0, path.size() - 4);
    kyrix::Ciphertext sealed;
    if (!examples::ReadSealedKey(path, sealed)) {
      std::fprintf(stderr, "skipping %s: not a sealed key\n", path.c_str());
      continue;
    }
    if (sealed.version >= latest->version) continue;
    const kyrix::Bytes context = examples::FileContext(dataFile);
    kyrix::StatusOr<kyrix::SecretBytes> dataKey = client->Decrypt(enclave, key, sealed, context);
    if (!dataKey.ok()) return examples::Fail("opening " + path, dataKey.status());
    kyrix::StatusOr<kyrix::Ciphertext> resealed = client->Encrypt(enclave, key, *dataKey, context);
    if (!resealed.ok()) return examples::Fail("sealing " + path, resealed.status());
    if (!examples::WriteSealedKey(path, *resealed)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("re-wrapped %s: version %lld -> %lld\n", path.c_str(),
                static_cast<long long>(sealed.version), static_cast<long long>(resealed->version));
    ++rewrapped;
  }
  std::printf("re-wrapped %d data keys\n", rewrapped);
  return 0;
}
