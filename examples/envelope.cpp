// Envelope encryption of a file with a kyrix key.
//
//   envelope seal ENCLAVE KEY FILE    writes FILE.enc and FILE.enc.key
//   envelope open ENCLAVE KEY FILE.enc OUT
//
// Sealing asks the KMS for a fresh 256-bit data key, encrypts the file locally with it
// (AES-256-GCM), stores the data key only in its sealed form beside the data, and forgets the
// plain one. Opening sends the sealed key to the KMS, which opens it only for a caller that may
// decrypt with KEY, and decrypts the file locally. The file itself never travels to the KMS.
//
// FILE.enc: a 12-byte nonce, the ciphertext, the 16-byte GCM tag. The format name and the file
// name are authenticated as associated data, so renaming the file or its key breaks opening.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes next to path and renames, so a reader never sees a partial file.
bool writeFile(const std::string& path, const unsigned char* data, size_t n) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool gcm(bool seal, const kyrix::SecretBytes& key, const unsigned char* nonce,
         const kyrix::Bytes& aad, const unsigned char* in, size_t n, unsigned char* out,
         unsigned char* tag) {
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || key.size() != 32) return false;
  const EVP_CIPHER* aes = EVP_aes_256_gcm();
  if ((seal ? EVP_EncryptInit_ex(c.get(), aes, nullptr, key.data(), nonce)
            : EVP_DecryptInit_ex(c.get(), aes, nullptr, key.data(), nonce)) != 1) {
    return false;
  }
  if (!seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) return false;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (update(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  for (size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (update(c.get(), out + done, &len, in + done, chunk) != 1) return false;
    done += static_cast<size_t>(chunk);
  }
  // Decryption fails here when the tag does not match: nothing of out may be used then.
  if ((seal ? EVP_EncryptFinal_ex(c.get(), out + n, &len)
            : EVP_DecryptFinal_ex(c.get(), out + n, &len)) != 1) {
    return false;
  }
  return !seal || EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
}

int seal(kyrix::Client& client, const std::string& enclave, const std::string& key,
         const std::string& file) {
  std::vector<unsigned char> plain;
  if (!readFile(file, plain)) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string out = file + ".enc";
  const kyrix::Bytes context = examples::FileContext(out);
  kyrix::StatusOr<kyrix::DataKey> dk = client.GenerateDataKey(enclave, key, context);
  if (!dk.ok()) return examples::Fail("generating a data key", dk.status());

  std::vector<unsigned char> sealed(kNonce + plain.size() + kTag);
  if (RAND_bytes(sealed.data(), kNonce) != 1 ||
      !gcm(true, dk->plaintext, sealed.data(), context, plain.data(), plain.size(),
           sealed.data() + kNonce, sealed.data() + kNonce + plain.size())) {
    std::fprintf(stderr, "encryption failed\n");
    return 1;
  }
  // The key file first: data without its key would be lost for good.
  if (!examples::WriteSealedKey(examples::KeyFile(out), dk->sealed) ||
      !writeFile(out, sealed.data(), sealed.size())) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("sealed %s with version %lld of %s/%s\n", out.c_str(),
              static_cast<long long>(dk->sealed.version), enclave.c_str(), key.c_str());
  return 0;
}

int open(kyrix::Client& client, const std::string& enclave, const std::string& key,
         const std::string& file, const std::string& out) {
  kyrix::Ciphertext sealedKey;
  if (!examples::ReadSealedKey(examples::KeyFile(file), sealedKey)) {
    std::fprintf(stderr, "cannot read the sealed key %s\n", examples::KeyFile(file).c_str());
    return 1;
  }
  std::vector<unsigned char> sealed;
  if (!readFile(file, sealed) || sealed.size() < kNonce + kTag) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const kyrix::Bytes context = examples::FileContext(file);
  kyrix::StatusOr<kyrix::SecretBytes> dataKey = client.Decrypt(enclave, key, sealedKey, context);
  if (!dataKey.ok()) return examples::Fail("opening the data key", dataKey.status());

  const size_t n = sealed.size() - kNonce - kTag;
  kyrix::SecretBytes plain(n + 16);
  if (!gcm(false, *dataKey, sealed.data(), context, sealed.data() + kNonce, n, plain.data(),
           sealed.data() + kNonce + n)) {
    std::fprintf(stderr, "%s is damaged or not sealed with this key\n", file.c_str());
    return 1;
  }
  if (!writeFile(out, plain.data(), n)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("opened %s into %s\n", file.c_str(), out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool sealing = args.size() == 4 && args[0] == "seal";
  const bool opening = args.size() == 5 && args[0] == "open";
  if (!sealing && !opening) {
    std::fprintf(stderr,
                 "usage: envelope seal ENCLAVE KEY FILE\n"
                 "       envelope open ENCLAVE KEY FILE.enc OUT\n");
    return 2;
  }
  kyrix::StatusOr<kyrix::Client> client = examples::OpenClient();
  if (!client.ok()) return examples::Fail("opening the client", client.status());
  return sealing ? seal(*client, args[1], args[2], args[3])
                 : open(*client, args[1], args[2], args[3], args[4]);
}
