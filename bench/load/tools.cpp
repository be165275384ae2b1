/*
 * Creates the files that local benchmark servers need, adds nodes to a cluster through an
 * administrator client, and measures how many durable single-block overwrites per second the disk
 * sustains. InitDir writes each secret through writeSecretFile. Its generated API key goes both
 * into api.key and into config.yml as the cluster key, and config.yml also names the certificate
 * pair written alongside. JoinNodes and FsyncLoop do not depend on InitDir or on each other.
 */
#include "load/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "client/client.h"
#include "crypto/random.h"
#include "kms/hsm.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace kyrix::load {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes text to path with mode 0600, replacing it.
Error writeSecretFile(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  // Because the old file was unlinked first, O_EXCL creates a new file with mode 0600 instead of
  // reusing an existing file's permissions. If the path reappears in between, open fails rather
  // than writing into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("failed to create {}: {}", path, std::strerror(errno));
  size_t done = 0;
  // Short writes resume from done: for 10 bytes, a write returning 4 leaves done at 4, and the
  // next call writes the remaining 6.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close because close may change errno.
      Error err = Errorf("failed to write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // A write error can first surface at close, so its result counts as a failed write.
  if (::close(fd) != 0) return Errorf("failed to write {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Error InitDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("failed to create {}: {}", dir, ec.message());
  // This runs even when the directory already existed, so its mode always ends up as 0700.
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return Errorf("failed to restrict {}: {}", dir, ec.message());

  auto hsm = kms::GenerateSoftHSM();
  if (!hsm) return hsm.error();
  if (Error err = writeSecretFile(dir + "/hsm.key", hsm->String())) return err;
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  if (!key) return key.error();
  const std::string apiKey = key->String();
  if (Error err = writeSecretFile(dir + "/api.key", apiKey)) return err;

  const std::string cert = dir + "/public.crt", priv = dir + "/private.key";
  mtls::CertificateTemplate tmpl;
  tmpl.CommonName = "localhost";
  // Starting an hour back keeps the certificate valid on a clock that lags by up to an hour. It
  // expires 30 days after NotBefore.
  tmpl.NotBefore = std::chrono::system_clock::now() - 1h;
  tmpl.NotAfter = tmpl.NotBefore + 24h * 30;
  tmpl.KeyUsage = mtls::KeyUsageDigitalSignature;
  tmpl.ExtKeyUsages = {mtls::ExtKeyUsage::ServerAuth};
  tmpl.IPAddresses = {"127.0.0.1"};
  tmpl.DNSNames = {"localhost"};
  if (Error err = mtls::WriteCertificate(cert, priv, &tmpl)) return err;

  // The cluster key in the configuration makes its identity the administrator.
  return writeSecretFile(dir + "/config.yml", fmt::format("version: v1\n"
                                                          "heartbeat: 500ms\n"
                                                          "tls:\n"
                                                          "  key: {}\n"
                                                          "  certs:\n"
                                                          "    - key: {}\n"
                                                          "      cert: {}\n",
                                                          apiKey, priv, cert));
}

Error JoinNodes(const Context& ctx, const std::string& via, const std::vector<std::string>& hosts,
                const std::string& apiKey, const std::string& caFile) {
  auto key = mtls::ParsePrivateKey(apiKey);
  if (!key) return key.error().Context("invalid API key");
  client::Config cc;
  cc.Endpoints = {via};
  cc.APIKey = *key;
  client::TLSConfig tls;
  tls.RootCAsFile = caFile;
  cc.TLS = std::move(tls);
  cc.Proxy = net::ProxySettings{};
  auto c = client::Client::New(std::move(cc));
  if (!c) return c.error();
  for (const auto& h : hosts) {
    // Hosts are added in order and the first failure returns at once, so hosts added before it
    // stay in the cluster.
    if (Error err = (*c)->AddNode(ctx, messages::AddClusterNodeRequest{.Host = h})) {
      return err.Context(fmt::format("failed to add {}", h));
    }
  }
  return {};
}

Result<FsyncReport> FsyncLoop(const std::string& path, std::chrono::nanoseconds duration,
                              size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("failed to create {}: {}", path, std::strerror(errno)));
  // The guard closes and removes the file on every return after a successful open, including the
  // failure returns.
  struct closer {
    int fd;
    const std::string& path;
    ~closer() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } guard{fd, path};

  std::vector<uint8_t> block(size);
  if (Error err = crypto::ReadRandom(block)) return Fail(err);
  auto writeSync = [&]() -> Error {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
      return Errorf("failed to write {}: {}", path, std::strerror(errno));
    }
    if (::fdatasync(fd) != 0) return Errorf("failed to sync {}: {}", path, std::strerror(errno));
    return {};
  };
  // The first write allocates the block; the loop measures overwrites, as a database commit
  // mostly does.
  if (Error err = writeSync()) return Fail(err);

  using Clock = std::chrono::steady_clock;
  FsyncReport r;
  const auto start = Clock::now(), end = start + duration;
  auto now = start;
  while (now < end) {
    // Each overwrite flips one bit, so every write carries new data. The index cycles through the
    // block: with size 4096, write number 4096 flips byte 0 again.
    block[r.Writes % block.size()] ^= 1;
    if (Error err = writeSync()) return Fail(err);
    ++r.Writes;
    now = Clock::now();
  }
  // The time comes from the last clock reading, so it can exceed duration by up to one
  // write-and-sync.
  r.Seconds = std::chrono::duration<double>(now - start).count();
  return r;
}

}  // namespace kyrix::load
