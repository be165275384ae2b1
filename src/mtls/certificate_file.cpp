// Certificate and key files, and pools of trusted certificates.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "base/path_error.h"
#include "mtls/certificate.h"
#include "mtls/ossl.h"
#include "mtls/x509_create.h"

namespace kyrix::mtls {

namespace {

// Closes a file descriptor on scope exit.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  // Closes only a descriptor still held; after release() the field is -1, so the destructor does
  // nothing and the caller owns the descriptor.
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over, either to close it explicitly and check the result (writeFile) or
  // to give it to fdopendir, which takes ownership.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A string whose contents are wiped when it goes out of scope (file contents that may be keys).
struct WipedString {
  std::string s;
  WipedString() = default;
  WipedString(WipedString&& o) noexcept : s(std::move(o.s)) {}
  WipedString& operator=(WipedString&&) = delete;
  // Wipes only the s.size() bytes currently held, which is why readAll reserves the whole file
  // size before appending.
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Reads until end of file, retrying reads interrupted by signals; the +1 in the reservation leaves
// room for the final zero-length read without growing.
Result<WipedString> readAll(int fd, const std::string& path) {
  WipedString out;
  struct stat st {};
  // Reserving the file size up front avoids reallocations that would leave copies behind.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.s.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // The stack buffer may hold key bytes, so it is wiped on the error path as well as after a
      // successful loop.
      OPENSSL_cleanse(buf, sizeof(buf));
      return Fail(MakePathError("read", path, e));
    }
    if (n == 0) break;
    out.s.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  return out;
}

Result<WipedString> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started with exec.
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Fail(MakePathError("open", path, errno));
  return readAll(fd.fd, path);
}

// Creates the file with perm, which the process umask may narrow further, and truncates any
// existing contents.
Error writeFile(const std::string& path, std::string_view data, mode_t perm) {
  FD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (fd.fd < 0) return MakePathError("open", path, errno);
  // An existing file keeps its mode on open; narrow a wider one so a key never stays readable
  // by others. Never widen: a stricter mode or umask was chosen on purpose.
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return MakePathError("stat", path, errno);
  // Example: an existing file with mode 0644 written with perm 0600 gives 0644 & ~0600 = 0044, so
  // it is changed to 0644 & 0600 = 0600; an existing 0400 gives 0, so it is left as it is.
  if ((st.st_mode & 07777 & ~perm) != 0 && ::fchmod(fd.fd, st.st_mode & perm) != 0) {
    return MakePathError("chmod", path, errno);
  }
  // write may accept fewer bytes than asked, so the written prefix is dropped and the loop
  // continues until everything is written.
  while (!data.empty()) {
    ssize_t n = ::write(fd.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closing explicitly, rather than in the destructor, lets a failing close be reported as an
  // error.
  if (::close(fd.release()) != 0) return MakePathError("close", path, errno);
  return {};
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error certFileError(std::string_view reason) { return Errorf("mtls: certificate: {}", reason); }

Error keyFileError(std::string_view reason) {
  return Errorf("mtls: invalid private key: {}", reason);
}

// The certificate PEM of a certificate file: only "CERTIFICATE" blocks, nothing after them.
Result<std::string> readCertificateFile(const std::string& path) {
  auto file = readFile(path);
  if (!file) return Fail(file.error());
  // The loop below keeps reading blocks while bytes remain in the BIO, and any read that finds no
  // block fails the file, so surrounding whitespace must be trimmed away first.
  std::string_view text = trimSpace(file->s);
  const Error notFound = certFileError("no PEM-encoded certificate found");
  if (text.empty()) return Fail(notFound);
  ossl::BIOPtr bio = ossl::MemBIO(text);
  if (!bio) return Fail(notFound);
  ossl::PemBlock block;
  while (BIO_pending(bio.get()) > 0) {
    if (!ossl::NextPemBlock(bio.get(), &block)) return Fail(notFound);
    if (block.Type() != "CERTIFICATE") {
      return Fail(certFileError(fmt::format("certificate contains PEM block '{}'", block.Type())));
    }
  }
  // Returns the trimmed text unchanged; X509KeyPair parses the certificates and checks them
  // against the key.
  return std::string(text);
}

// Copies the password without a terminator and returns its length; a password longer than
// OpenSSL's buffer returns -1, which makes decryption fail.
int passwordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  auto* password = static_cast<const std::string_view*>(u);
  if (password->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// The key PEM of a private-key file: its first private key block, decrypted when it is a legacy
// encrypted block.
Result<SecretText> readKeyFile(const std::string& path, std::string_view password) {
  auto file = readFile(path);
  if (!file) return Fail(file.error());
  std::string_view text = trimSpace(file->s);
  const Error notFound = keyFileError("no PEM-encoded private key found");
  if (text.empty()) return Fail(notFound);
  ossl::BIOPtr in = ossl::MemBIO(text);
  if (!in) return Fail(notFound);

  ossl::PemBlock block;
  // Leading certificate blocks are skipped, but only those: the first block of any other type is
  // the one checked, and running out of blocks means no key was found.
  for (;;) {
    if (!ossl::NextPemBlock(in.get(), &block)) return Fail(notFound);
    if (block.Type() != "CERTIFICATE") break;
  }
  std::string_view type = block.Type();
  // Example: "EC PRIVATE KEY" and "RSA PRIVATE KEY" pass by their suffix, as does "ENCRYPTED
  // PRIVATE KEY", which has no DEK-Info header and is therefore re-encoded below unchanged.
  if (type != "PRIVATE KEY" && !type.ends_with(" PRIVATE KEY")) {
    return Fail(keyFileError(fmt::format("private key contains PEM block '{}'", type)));
  }

  const char* headers = block.header ? block.header : "";
  // Legacy encrypted blocks carry a DEK-Info header; PEM_do_header decrypts block.data in place
  // and updates block.len to the length of the plaintext.
  if (block.Header("DEK-Info")) {
    if (password.empty()) {
      return Fail(Error::New("mtls: private key is encrypted: password required"));
    }
    EVP_CIPHER_INFO cipher{};
    if (PEM_get_EVP_CIPHER_INFO(block.header, &cipher) != 1 ||
        PEM_do_header(&cipher, block.data, &block.len, passwordCallback, &password) != 1) {
      return Fail(ossl::LastError("failed to decrypt private key"));
    }
    // After decryption the encryption headers no longer describe the data, and writing them back
    // would mark plaintext as encrypted.
    headers = "";
  }
  // A secure-memory BIO keeps the re-encoded key in OpenSSL's secure heap rather than in an
  // ordinary buffer.
  ossl::BIOPtr out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio(out.get(), block.name, headers, block.data, block.len) <= 0) {
    return Fail(ossl::LastError("failed to encode private key"));
  }
  return SecretText(ossl::BIOText(out.get()));
}

// Example: "certs/" and "a.pem" give "certs/a.pem"; "certs" and "a.pem" also give "certs/a.pem".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Error addCAFile(CertPool& pool, int fd, const std::string& path) {
  auto data = readAll(fd, path);
  if (!data) return data.error();
  // A file with no usable certificate block is an error, and ReadCertPool then stops at that file.
  if (pool.AppendPEM(data->s) == 0) return Errorf("mtls: failed to add CA certificate '{}'", path);
  return {};
}

}  // namespace

Result<TLSCertificate> ReadCertificate(const std::string& certPath, const std::string& keyPath,
                                       std::string_view password) {
  // The certificate file is read first, so its errors are reported before any key-file error.
  auto certPEM = readCertificateFile(certPath);
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = readKeyFile(keyPath, password);
  if (!keyPEM) return Fail(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

Error Stat(const std::string& certPath, const std::string& keyPath) {
  struct stat certInfo {};
  // Both paths are checked for existence before either is checked for being a directory, so a
  // missing key is reported ahead of a certificate path that is a directory.
  if (::stat(certPath.c_str(), &certInfo) != 0) return MakePathError("stat", certPath, errno);
  struct stat keyInfo {};
  if (::stat(keyPath.c_str(), &keyInfo) != 0) return MakePathError("stat", keyPath, errno);
  if (S_ISDIR(certInfo.st_mode)) {
    return MakePathError("stat", certPath, std::string("certificate file is a directory"));
  }
  if (S_ISDIR(keyInfo.st_mode)) {
    return MakePathError("stat", keyPath, std::string("private key file is a directory"));
  }
  return {};
}

Error WriteCertificate(const std::string& certPath, const std::string& keyPath,
                       CertificateTemplate* tmpl) {
  auto key = GenerateKeyECDSA(Curve::P256);
  if (!key) return key.error();
  auto serial = RandomSerialNumber();
  if (!serial) return serial.error();
  // The serial number is written into the caller's template before the certificate is created, so
  // the caller can read it afterwards.
  tmpl->SerialNumber = std::move(*serial);
  auto pub = key->Public();
  if (!pub) return pub.error();
  auto priv = key->Private();
  if (!priv) return priv.error();
  auto x = CreateCertificate(*tmpl, pub->get(), priv->get());
  if (!x) return x.error();
  auto certPEM = CertificatePEMOf(x->get());
  if (!certPEM) return certPEM.error();
  auto keyPEM = MarshalPKCS8PEM(*key);
  if (!keyPEM) return keyPEM.error();
  // The certificate is written first; if writing the key then fails, the certificate file stays on
  // disk.
  if (Error err = writeFile(certPath, *certPEM, 0640)) return err;
  return writeFile(keyPath, keyPEM->View(), 0600);
}

// If allocation fails the store is null: Add reports this and AppendPEM returns 0.
CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {}

Result<CertPool> CertPool::System() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    return Fail(ossl::LastError("failed to load system trust store"));
  }
  return CertPool(std::move(store));
}

Error CertPool::Add(X509* cert) {
  if (!store_) return Error::New("mtls: certificate pool could not be allocated");
  if (cert == nullptr || X509_STORE_add_cert(store_.get(), cert) != 1) {
    return ossl::LastError("failed to add certificate to pool");
  }
  return {};
}

size_t CertPool::AppendPEM(std::string_view pem) {
  ossl::BIOPtr bio = ossl::MemBIO(pem);
  if (!bio || !store_) return 0;
  size_t added = 0;
  ossl::PemBlock block;
  while (ossl::NextPemBlock(bio.get(), &block)) {
    // Encrypted or otherwise annotated blocks are not plain certificates.
    if (block.Type() != "CERTIFICATE" || !block.Headers().empty()) continue;
    const unsigned char* p = block.data;
    ossl::X509Ptr x(d2i_X509(nullptr, &p, block.len));
    if (!x) {
      // Parse errors are cleared from the thread's OpenSSL error queue so they do not appear in a
      // later LastError.
      ossl::ClearErrors();
      continue;
    }
    if (X509_STORE_add_cert(store_.get(), x.get()) == 1) {
      ++added;
    } else {
      ossl::ClearErrors();
    }
  }
  return added;
}

Result<CertPool> ReadCertPool(const std::string& path) {
  auto system = CertPool::System();
  // If the system roots cannot be loaded, that error is dropped and an empty pool is used instead.
  CertPool pool = system ? std::move(*system) : CertPool();
  if (path.empty()) return pool;

  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Fail(MakePathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Fail(MakePathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (Error err = addCAFile(pool, fd.fd, path)) return Fail(err);
    return pool;
  }

  // On success fdopendir owns the descriptor, so FD releases it; on failure FD still owns it and
  // closes it.
  DIR* dir = ::fdopendir(fd.fd);
  if (dir == nullptr) return Fail(MakePathError("open", path, errno));
  fd.release();
  // closedir also closes the descriptor that fdopendir took over.
  std::unique_ptr<DIR, decltype([](DIR* d) { ::closedir(d); })> dirGuard(dir);
  for (;;) {
    // readdir returns null both at the end of the directory and on error, so errno has to be reset
    // first to tell the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail(MakePathError("readdirent", path, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string file = joinPath(path, name);
    // Symbolic links are followed, so a link to a directory is skipped like a directory.
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN, so stat decides; a failed stat counts as "not a
    // directory", so a broken link then fails at open and aborts the whole pool.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat est {};
      isDir = ::stat(file.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    }
    if (isDir) continue;
    FD entryFD(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Any entry that cannot be opened or holds no usable certificate fails the whole pool rather
    // than being skipped.
    if (entryFD.fd < 0) return Fail(MakePathError("open", file, errno));
    if (Error err = addCAFile(pool, entryFD.fd, file)) return Fail(err);
  }
  return pool;
}

}  // namespace kyrix::mtls
