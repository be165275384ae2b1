/*
 * Builds a ServerConfig either by decoding a YAML file or by initializing a per-user configuration
 * directory. ReadServerConfig checks the version first and records unknown keys. It then decodes
 * the admin identity, heartbeat and tls section, and turns YAML type errors into returned errors.
 * initServerConfig collects certificate and key pairs from the directory tree and generates a
 * localhost certificate when it finds none and no host was given. lookupExternalIP picks the
 * address used both for that certificate and for the default public address.
 */
#include "cli/server_config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>

#include <yaml-cpp/yaml.h>

#include "base/path_error.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "mtls/certificate.h"

namespace kyrix::cli {

namespace {

// stat follows symbolic links, so a link to a directory counts as one.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The version check walks the root mapping in order, like a reader that has not yet decoded the
// document, so that errors point at the offending line.
Error checkVersion(const YAML::Node& doc) {
  // An empty file loads as an undefined or null node.
  if (!doc.IsDefined() || doc.IsNull()) return Error::New("invalid config");
  if (!doc.IsMap()) return Error::New("invalid config format");
  // The first 'version' key decides; any later duplicate is ignored.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Copies: the iterator's -> yields a temporary pair that is gone after the statement.
    const YAML::Node key = it->first;
    if (!key.IsScalar() || key.Scalar() != "version") continue;
    const YAML::Node value = it->second;
    if (!value.IsScalar()) {
      // yaml-cpp counts mark lines from zero, hence the +1.
      return Errorf("invalid config version at line '{}'", key.Mark().line + 1);
    }
    if (value.Scalar() != "v1") return Errorf("invalid server config version '{}'", value.Scalar());
    return {};
  }
  return Error::New("config file contains no version");
}

// A missing or null key reads as an empty string, so callers treat empty as unset. A mapping or
// sequence throws, and ReadServerConfig returns that as an error.
std::string scalar(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) throw YAML::TypedBadConversion<std::string>(v.Mark());
  return v.Scalar();
}

// The keys the configuration file knows, per mapping. Anything else is most likely a typo
// ("hearbeat", "cert:" for "certs:") whose setting would silently not apply.
void collectUnknown(const YAML::Node& map, std::initializer_list<std::string_view> known,
                    const std::string& prefix, std::vector<std::string>& out) {
  if (!map.IsMap()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;
    // Non-text keys are reported as '<non-text key>' under the prefix.
    const std::string name = key.IsScalar() ? key.Scalar() : std::string("<non-text key>");
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(prefix + name);
  }
}

std::vector<std::string> unknownKeys(const YAML::Node& doc) {
  std::vector<std::string> out;
  // Only the root, admin, tls and each tls.certs entry are checked. A typo in the first
  // certificate entry, for example, is reported as 'tls.certs[0].pasword'.
  collectUnknown(doc, {"version", "admin", "heartbeat", "tls"}, "", out);
  if (const YAML::Node admin = doc["admin"]) collectUnknown(admin, {"identity"}, "admin.", out);
  if (const YAML::Node tls = doc["tls"]) {
    collectUnknown(tls, {"certs", "ca", "key"}, "tls.", out);
    if (const YAML::Node certs = tls["certs"]; certs && certs.IsSequence()) {
      for (size_t i = 0; i < certs.size(); ++i) {
        collectUnknown(certs[i], {"key", "cert", "password"}, fmt::format("tls.certs[{}].", i),
                       out);
      }
    }
  }
  return out;
}

bool isUsable(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if ((a >> 24) == 127) return false;     // loopback
    if ((a >> 16) == 0xA9FE) return false;  // 169.254/16 link-local
    if ((a >> 28) == 0xE) return false;     // multicast
    return a != 0;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
        IN6_IS_ADDR_UNSPECIFIED(&a)) {
      return false;
    }
    // A mapped address is judged by the IPv4 address in its last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return isUsable(reinterpret_cast<const sockaddr*>(&v4));
    }
    return true;
  }
  return false;
}

}  // namespace

Result<ServerConfig> ReadServerConfig(const std::string& file) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(file);
  } catch (const YAML::BadFile&) {
    // The open failure is reported as a path error, and ENOENT is assumed when errno is zero.
    return Fail(MakePathError("open", file, errno ? errno : ENOENT));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (Error err = checkVersion(doc)) return Fail(err);

  ServerConfig cfg;
  try {
    cfg.UnknownKeys = unknownKeys(doc);
    std::string admin;
    if (doc["admin"]) admin = scalar(doc["admin"], "identity");
    auto id = mtls::ParseIdentity(admin);
    if (!id) return Fail(Errorf("invalid admin identity: {}", id.error()));
    cfg.Admin = *id;

    std::string heartbeat = scalar(doc, "heartbeat");
    if (!heartbeat.empty()) {
      auto d = ParseDuration(heartbeat);
      if (!d) return Fail(d.error());
      // Not positive means the default. Below the minimum every node would spend its time on
      // heartbeat rounds, and a round trip between nodes alone would trigger elections.
      if (*d > std::chrono::nanoseconds(0) && *d < kMinHeartbeat) {
        return Fail(Errorf("heartbeat '{}' is below the minimum of {}", heartbeat,
                           DurationText(kMinHeartbeat)));
      }
      // A zero or negative value is stored as is, and serverCmd replaces it with 500 ms.
      cfg.Heartbeat = *d;
    }
    // The file has no key that chooses a provider, so the software HSM is set here.
    cfg.HSM = std::make_shared<kms::SoftHSMProvider>();

    // A null tls section counts as absent and leaves HasTLS false, which readServerTLS then
    // refuses.
    if (const YAML::Node tls = doc["tls"]; tls && !tls.IsNull()) {
      cfg.HasTLS = true;
      if (const YAML::Node certs = tls["certs"]; certs && !certs.IsNull()) {
        // A certs value that is not a list throws a conversion error with its position, and the
        // catch below returns it.
        if (!certs.IsSequence()) throw YAML::TypedBadConversion<std::vector<int>>(certs.Mark());
        for (const auto& c : certs) {
          cfg.TLS.Certificates.push_back(
              {scalar(c, "key"), scalar(c, "cert"), scalar(c, "password")});
        }
      }
      cfg.TLS.RootCAs = scalar(tls, "ca");
      std::string key = scalar(tls, "key");
      if (!key.empty()) {
        // The internode key is parsed here, so a bad key fails while the configuration loads.
        auto k = mtls::ParsePrivateKey(key);
        if (!k) return Fail(Errorf("invalid internode private key: {}", k.error()));
        cfg.PrivateKey = *k;
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
  return cfg;
}

Result<std::string> lookupExternalIP() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("route ip+net: {}", std::strerror(errno)));
  // Frees the list on every return path, including the early IPv4 returns.
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  std::string v6;
  // The first usable IPv4 address in interface order is returned at once. IPv6 addresses are only
  // a fallback, and the first one found is kept.
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    if (!isUsable(ifa->ifa_addr)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf,
                sizeof(buf));
      return std::string(buf);
    }
    // isUsable admits only IPv4 and IPv6, so this address is IPv6.
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof(buf));
      return std::string(buf);
    }
    if (v6.empty()) {
      inet_ntop(AF_INET6, &a, buf, sizeof(buf));
      v6 = buf;
    }
  }
  if (!v6.empty()) return v6;
  return Fail(Error::New("no IP addrs"));
}

Result<ServerConfig> initServerConfig(const std::string& dir, const std::string& host,
                                      const std::function<void(std::string_view)>& log) {
  auto debug = [&](std::string_view line) {
    if (log) log(line);
  };
  // An existing directory is reused, but any other mkdir failure is fatal.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Errorf("failed to create '{}': {}", dir, MakePathError("mkdir", dir, errno)));
  }
  std::string cas = dir + "/CAs";
  // A failure here is only logged, and RootCAs still names this directory below.
  if (::mkdir(cas.c_str(), 0755) != 0 && errno != EEXIST) {
    debug(fmt::format("failed to create CA directory: {}", MakePathError("mkdir", cas, errno)));
  }

  ServerConfig cfg;
  // A directory contributes a pair only when both files exist. If they are absent it is skipped,
  // but any other stat error is fatal.
  auto addPair = [&](const std::string& d) -> Result<bool> {
    std::string cert = d + "/public.crt", key = d + "/private.key";
    if (Error err = mtls::Stat(cert, key)) {
      if (IsNotExist(err)) return false;
      return Fail(err);
    }
    cfg.TLS.Certificates.push_back({key, cert, ""});
    return true;
  };

  std::string certs = dir + "/certs";
  // The search runs through certs itself, then its subdirectories in readdir order, then dir;
  // every pair found is kept.
  if (DIR* d = ::opendir(certs.c_str())) {
    auto closeDir = [](DIR* p) { ::closedir(p); };
    std::unique_ptr<DIR, decltype(closeDir)> guard(d, closeDir);
    if (auto r = addPair(certs); !r) return Fail(r.error());
    std::vector<std::string> subdirs;
    // readdir returns null both at the end and on error and sets errno only on error, so errno is
    // cleared first.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (isDir(certs + "/" + name)) subdirs.push_back(certs + "/" + name);
    }
    if (errno != 0) {
      return Fail(Errorf("failed to list certificate directory: {}",
                         MakePathError("readdirent", certs, errno)));
    }
    for (const auto& sub : subdirs) {
      if (auto r = addPair(sub); !r) return Fail(r.error());
    }
  } else if (errno != ENOENT) {
    return Fail(Errorf("failed to read certificates: {}", MakePathError("open", certs, errno)));
  }
  if (auto r = addPair(dir); !r) return Fail(r.error());

  if (cfg.TLS.Certificates.empty()) {
    // The generated certificate names only localhost and the detected addresses, so it cannot
    // cover an explicit host.
    if (!host.empty()) {
      return Fail(Errorf(
          "cannot auto-generate certificate for '{}': consider creating '{}' and '{}' in '{}'",
          host, "public.crt", "private.key", dir));
    }
    debug("no TLS certificates found: auto-generating server certificate");
    mtls::CertificateTemplate tmpl;
    tmpl.CommonName = "localhost";
    tmpl.NotBefore = std::chrono::system_clock::now();
    // The certificate is valid for 24 × 90 = 2160 hours.
    tmpl.NotAfter = tmpl.NotBefore + std::chrono::hours(24 * 90);
    tmpl.KeyUsage = mtls::KeyUsageDigitalSignature;
    tmpl.ExtKeyUsages = {mtls::ExtKeyUsage::ServerAuth};
    tmpl.BasicConstraintsValid = true;
    tmpl.IPAddresses = {"127.0.0.1"};
    if (auto ip = lookupExternalIP()) {
      tmpl.IPAddresses.push_back(*ip);
    } else {
      tmpl.DNSNames = {"localhost"};
    }
    std::string cert = dir + "/public.crt", key = dir + "/private.key";
    if (Error err = mtls::WriteCertificate(cert, key, &tmpl)) {
      return Fail(Errorf("failed to auto-generate certificate: {}", err));
    }
    cfg.TLS.Certificates.push_back({key, cert, ""});
  }
  // These are set whether the certificates were found or generated.
  cfg.HasTLS = true;
  cfg.TLS.RootCAs = cas;
  cfg.HSM = std::make_shared<kms::SoftHSMProvider>();
  return cfg;
}

}  // namespace kyrix::cli
