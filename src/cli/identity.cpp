// The identity command: API keys, identities of keys and certificates, key/certificate files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>

#include "base/base64.h"
#include "base/path_error.h"
#include "base/secure_bytes.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace kyrix::cli {

namespace {

// Each usage form maps to a branch of identityCmd: no arguments generate an API key, a KEY prints
// its identity, a FILE is read as PEM, and --key with --cert writes a new key and certificate
// pair.
constexpr const char* kIdentityUsage =
    "Usage:\n"
    "    kyrix identity [KEY | FILE]\n"
    "    kyrix identity [--key FILE] [--cert FILE] [KEY]\n"
    "\n"
    "Options:\n"
    "    --key FILE               Path to private key file.\n"
    "    --cert FILE              Path to certificate file.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "  1. Generate a new API key.\n"
    "     $ kyrix identity\n"
    "\n"
    "  2. Compute the identity of an API key.\n"
    "     $ kyrix identity k2:qkzNW3BHS1gW1ZFSWuThI3cH2tR-bqH8mKbMlX3cCvA\n"
    "\n"
    "  3. Compute the identity of a certificate file.\n"
    "     $ kyrix identity ./client.crt\n"
    "\n"
    "  4. Write a new private key and certificate pair.\n"
    "     $ kyrix identity --key client.key --cert client.crt\n";

// Passed to ClientFlags in addIdentityCmd, which prints it for -h and on flag errors.
constexpr const char* kAddIdentityUsage =
    "Usage:\n"
    "    kyrix add-identity [options] [IDENTITY]...\n"
    "\n"
    "Options:\n"
    "        --admin              Grant the identity admin privileges within the enclave.\n"
    "        --service            Create a service account, limited by the identity creating it.\n"
    "        --tag KEY:VALUE      Attach a tag to the identity. May be repeated.\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix add-identity h1:f8CzwzY-KLmWn1wgB1GN-n0ZpL9zP4y2NaeQ7EL5UvA\n"
    "    $ kyrix add-identity --admin --tag team:ops "
    "h1:f8CzwzY-KLmWn1wgB1GN-n0ZpL9zP4y2NaeQ7EL5UvA\n";

constexpr const char* kRmIdentityUsage =
    "Usage:\n"
    "    kyrix rm-identity [options] IDENTITY...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix rm-identity h1:f8CzwzY-KLmWn1wgB1GN-n0ZpL9zP4y2NaeQ7EL5UvA\n";

constexpr const char* kLsIdentityUsage =
    "Usage:\n"
    "    kyrix ls-identity [options] [PREFIX]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix ls-identity\n";

constexpr const char* kGetIdentityUsage =
    "Usage:\n"
    "    kyrix get-identity [options] IDENTITY...\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix get-identity h1:f8CzwzY-KLmWn1wgB1GN-n0ZpL9zP4y2NaeQ7EL5UvA\n";

// Wipes a string that held secret text when it goes out of scope.
struct WipeOnExit {
  // A reference, so the guard must be declared after the string it wipes; locals are destroyed in
  // reverse order, so the wipe runs before the string itself is destroyed.
  std::string& s;
  // Wipes only the current size() bytes of the buffer.
  ~WipeOnExit() { OPENSSL_cleanse(s.data(), s.size()); }
};

// The parts joined into one string that is allocated once, so that secret parts are copied
// exactly once and the caller can wipe that copy.
std::string joinSecret(std::initializer_list<std::string_view> parts) {
  // The total is summed first so that reserve allocates once and no append has to reallocate. A
  // reallocation would leave an earlier copy of the secret in freed memory. For example, parts of
  // 3 and 10 bytes reserve 13.
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

// The reason of the most recent OpenSSL error (the queue is cleared).
std::string opensslReason() {
  // ERR_peek_last_error reads the newest entry without removing it. The whole queue is then
  // cleared so later calls don't report stale errors. When the queue is empty or the code has no
  // reason string, "malformed data" is returned.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed data";
}

void printIdentity(const mtls::Identity& id) {
  // When stdout is not a terminal, only the bare identity string is printed so scripts can capture
  // it.
  if (!IsTerminal()) {
    Print(stdout, id.String());
    return;
  }
  Print(stdout, fmt::format("Identity:\n\n   {}\n\n"
                            "An identity is a fingerprint of your API key\n"
                            "or certificate and can be shared securely.\n",
                            Styled(Style::Bold, id.String())));
}

// Writes data to path with exactly the permission bits mode, replacing any existing content.
// The mode is set explicitly so that an existing file keeps no wider access than asked for.
Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode given to open applies only when the file is created and is reduced by the umask. The
  // fchmod below therefore sets the exact bits for new and existing files alike. O_TRUNC drops any
  // old content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return MakePathError("open", path, errno);
  Error err;
  // A chmod failure sets err, which skips the write loop while the descriptor is still closed
  // below.
  if (::fchmod(fd, mode) != 0) err = MakePathError("chmod", path, errno);
  size_t done = 0;
  // A write may store fewer bytes than asked, so done advances by n each time. EINTR retries
  // without changing done.
  while (!err && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = MakePathError("write", path, errno);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // close always runs. Its error is reported only when nothing failed earlier, so the first
  // failure is the one returned.
  if (::close(fd) != 0 && !err) err = MakePathError("close", path, errno);
  return err;
}

// Writes a new private key (or the given API key) and its certificate to the two files.
void writeKeyPair(const std::string& keyPath, const std::string& certPath,
                  const std::string& apiKey) {
  // The serial number is made before anything else, so a failure here exits before any file is
  // written.
  auto serial = mtls::RandomSerialNumber();
  if (!serial) Exitf("failed to generate certificate serial number: {}", serial.error());

  std::shared_ptr<const mtls::PrivateKey> key;
  // With an API key argument the certificate is issued for that key. Otherwise a fresh P-256 ECDSA
  // key is generated.
  if (!apiKey.empty()) {
    auto parsed = mtls::ParsePrivateKey(apiKey);
    if (!parsed) Exitf("failed to parse API key: {}", parsed.error());
    key = *parsed;
  } else {
    auto generated = mtls::GenerateKeyECDSA(mtls::Curve::P256);
    if (!generated) Exitf("failed to generate private key: {}", generated.error());
    key = std::make_shared<mtls::ECDSAPrivateKey>(*generated);
  }
  const mtls::Identity id = key->Identity();

  // The template is built from the key's identity, then given the random serial number before the
  // certificate is generated with the same key.
  auto tmpl = mtls::ProfileTemplate(mtls::CertificateProfile::IdentityCommand, id);
  if (!tmpl) Exitf("failed to encode certificate: {}", tmpl.error());
  tmpl->SerialNumber = *serial;
  auto cert = mtls::GenerateCertificate(*key, &*tmpl);
  if (!cert) Exitf("failed to encode certificate: {}", cert.error());
  auto keyPEM = mtls::MarshalPKCS8PEM(*key);
  if (!keyPEM) Exitf("failed to encode private key: {}", keyPEM.error());

  // The key file is written first, readable and writable only by the owner (0600). A failure here
  // exits before the certificate file is touched.
  if (Error err = writeFile(keyPath, keyPEM->View(), 0600)) {
    Exitf("failed to create private key: {}", err);
  }
  // The certificate is world-readable (0644). If writing it fails, the key file just written is
  // unlinked so no key is left without its certificate.
  if (Error err = writeFile(certPath, cert->CertificatePEM, 0644)) {
    ::unlink(keyPath.c_str());
    Exitf("failed to create certificate: {}", err);
  }

  // certPath appears twice because the re-computation command shown to the user takes the
  // certificate file.
  Print(stdout, fmt::format("Your certificate's identity:\n\n   {}\n\n"
                            "Your certificate: {}\n"
                            "Your private key: {}\n\n"
                            "The identity is not a secret an can be shared securely.\n"
                            "Peers need your identity in order to verify your private key.\n\n"
                            "This identity can be re-computed again via:\n\n"
                            "  $ kyrix identity {}\n",
                            Styled(Style::Bold, id.String()), certPath, keyPath, certPath));
}

void generateAPIKey() {
  // The key text is wiped on every return path by the guard below, including the early
  // non-terminal return.
  auto key = mtls::GenerateKeyECDSA(mtls::Curve::P256);
  if (!key) Exitf("failed to generate API key: {}", key.error());
  std::string text = key->String();
  WipeOnExit wipe{text};
  if (!IsTerminal()) {
    Print(stdout, text);
    return;
  }
  // The styled copy also holds the secret, so it gets its own guard. The joined output holds the
  // key twice, bold and in the re-computation command, and is wiped as well.
  std::string bold = Styled(Style::Bold, text);
  WipeOnExit wipeBold{bold};
  std::string out = joinSecret({"Your API key:\n\n   ", bold,
                                "\n\n"
                                "This is the only time it is shown. Keep it secret and secure!\n\n"
                                "Your API key's identity:\n\n   ",
                                Styled(Style::Bold, key->Identity().String()),
                                "\n\n"
                                "The identity is not a secret an can be shared securely.\n"
                                "Peers need your identity in order to verify your API key.\n\n"
                                "This identity can be re-computed again via:\n\n"
                                "  $ kyrix identity ",
                                text, "\n"});
  WipeOnExit wipeOut{out};
  Print(stdout, out);
}

// The "k2:" text of an ECDSA key on a supported curve, or an empty text for other curves.
std::string ecdsaAPIKey(EVP_PKEY* pkey) {
  // The group name must fit in 64 bytes including the terminator, or the lookup fails and an empty
  // text is returned.
  char group[64] = {};
  if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                      nullptr)) {
    ERR_clear_error();
    return "";
  }
  const std::string_view g = group;
  int size = 0;
  // Both the OpenSSL and the NIST curve names are accepted. size is the byte length of the private
  // scalar: 32 for P-256, 48 for P-384, and 66 for P-521, since 521 bits round up to 66 bytes.
  if (g == "prime256v1" || g == "P-256") {
    size = 32;
  } else if (g == "secp384r1" || g == "P-384") {
    size = 48;
  } else if (g == "secp521r1" || g == "P-521") {
    size = 66;
  } else {
    return "";
  }
  BIGNUM* d = nullptr;
  // get_bn_param allocates d. BN_clear_free zeroes the number before freeing it.
  if (!EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d)) {
    ERR_clear_error();
    return "";
  }
  SecureBytes scalar(static_cast<size_t>(size));
  // BN_bn2binpad left-pads with zeros to exactly size bytes and returns -1 if the number needs
  // more. A P-256 scalar whose top byte is zero still yields 32 bytes, and anything other than
  // size is rejected.
  int n = BN_bn2binpad(d, scalar.data(), size);
  BN_clear_free(d);
  if (n != size) return "";
  std::string encoded = base64::EncodeURL(scalar);
  // The base64 copy is wiped once it is joined. The returned text is wiped by the caller's
  // WipeOnExit.
  std::string text = joinSecret({"k2:", encoded});
  OPENSSL_cleanse(encoded.data(), encoded.size());
  // Parsing checks the scalar once more; the result must be a usable API key.
  if (!mtls::ParsePrivateKey(text)) {
    // A rejected key text is wiped before it is discarded.
    OPENSSL_cleanse(text.data(), text.size());
    return "";
  }
  return text;
}

void printAPIKeyOfFile(const std::string& path, const unsigned char* der, long len) {
  // d2i advances the pointer it is given, so a copy is passed and der stays valid for the caller's
  // OPENSSL_clear_free.
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (!p8) Exitf("failed to parse private key: {}", opensslReason());
  // The PKCS#8 structure is freed right after conversion, whether or not a key came out of it.
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!pkey) Exitf("failed to parse private key: {}", opensslReason());
  // The type is read before pkey is freed, because the checks below need only type and apiKey.
  const int type = EVP_PKEY_get_base_id(pkey);
  std::string apiKey;
  if (type == EVP_PKEY_EC) apiKey = ecdsaAPIKey(pkey);
  EVP_PKEY_free(pkey);
  // Ed25519 gets its own message. Other non-EC types and unsupported curves leave apiKey empty and
  // get the generic one.
  if (type == EVP_PKEY_ED25519) Exit("API key type is not supported in FIPS mode");
  if (apiKey.empty()) Exitf("'{}' contains unsupported private key", path);
  // The guard is set up only after the exits; on those paths apiKey is empty and holds no secret.
  WipeOnExit wipe{apiKey};
  if (!IsTerminal()) {
    Print(stdout, apiKey);
    return;
  }
  std::string bold = Styled(Style::Bold, apiKey);
  WipeOnExit wipeBold{bold};
  std::string out = joinSecret({"Your API key:\n\n   ", bold,
                                "\n\n"
                                "It corresponds to the private key in: ",
                                path, ".\nKeep it secret and secure!\n"});
  WipeOnExit wipeOut{out};
  Print(stdout, out);
}

// Prints the identity of the first certificate, or the API key of the first private key, of the
// PEM file at path, whichever comes first.
void identityOfFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) Exit(content.error());
  std::string text = std::move(*content);
  // ReadFile's result is moved into text, so this guard covers the whole file content.
  WipeOnExit wipe{text};  // the file may hold a private key

  // Matches the space and the ASCII control characters 9 to 13 (tab, newline, vertical tab, form
  // feed, carriage return).
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  const std::string noPEM =
      fmt::format("'{}' contains no valid PEM certificate or private key", path);
  // A file that is empty or holds only whitespace gets the same message as one with no PEM block.
  if (begin == end) Exit(noPEM);

  // The memory BIO reads the trimmed range of text in place. text outlives bio because bio is
  // freed on every path out of the loop. The length is cast to int.
  BIO* bio = BIO_new_mem_buf(text.data() + begin, static_cast<int>(end - begin));
  if (!bio) Exitf("failed to read '{}': {}", path, opensslReason());
  // PEM blocks are read in file order, and blocks of any other type are skipped. PEM_read_bio
  // fails at the end of the data, so a file with no certificate or private key block exits with
  // noPEM.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio, &name, &header, &data, &len)) {
      ERR_clear_error();
      BIO_free(bio);
      Exit(noPEM);
    }
    // The type is copied before name is freed.
    const std::string type = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // No further blocks are needed, so the BIO is freed before the DER is parsed.
    if (type == "CERTIFICATE") {
      BIO_free(bio);
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      OPENSSL_free(data);
      if (!cert) Exitf("failed to parse certificate: {}", opensslReason());
      auto id = mtls::CertificateIdentity(cert);
      X509_free(cert);
      if (!id) Exit(id.error());
      printIdentity(*id);
      return;
    }
    // A substring match, so "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" labels also land here.
    // Each is handed to the PKCS#8 parser in printAPIKeyOfFile.
    if (type.find("PRIVATE KEY") != std::string::npos) {
      BIO_free(bio);
      printAPIKeyOfFile(path, data, len);
      // Key bytes are zeroed as they are freed. Skipped blocks below are cleared the same way,
      // since their content is unknown.
      OPENSSL_clear_free(data, static_cast<size_t>(len));
      return;
    }
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
}

}  // namespace

void identityCmd(const std::string& name, const Args& args) {
  std::string keyPath, certPath;
  FlagSet flags(name);
  flags.String("--key", &keyPath, "Path to private key file");
  flags.String("--cert", &certPath, "Path to certificate file");
  flags.SetUsage(kIdentityUsage);
  if (Error err = flags.Parse(args)) Exit(err);
  // --key and --cert must be given together, and at most one positional argument is allowed.
  if (!keyPath.empty() && certPath.empty()) Exit("no certificate file provided");
  if (keyPath.empty() && !certPath.empty()) Exit("no private key file provided");
  const auto& rest = flags.Args();
  if (rest.size() > 1) Exit("too many arguments");

  if (!keyPath.empty()) {
    // In key-pair mode the optional positional argument is an API key to reuse instead of
    // generating one.
    writeKeyPair(keyPath, certPath, rest.empty() ? "" : rest.front());
    return;
  }
  if (rest.empty()) {
    generateAPIKey();
    return;
  }
  const std::string& arg = rest.front();
  // A valid API key is tried first, so an argument that parses as a key is never opened as a file.
  auto key = mtls::ParsePrivateKey(arg);
  if (key) {
    printIdentity((*key)->Identity());
    return;
  }
  // A mistyped API key must never be taken for a file name.
  if (arg.starts_with("k1:") || arg.starts_with("k2:")) Exit(key.error());
  // Any other argument is taken as a path to a PEM file.
  identityOfFile(arg);
}

void addIdentityCmd(const std::string& name, const Args& args) {
  bool admin = false, service = false;
  std::vector<std::string> tagList;
  ClientFlags flags(name, kAddIdentityUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.Bool("--admin", &admin, "Grant admin privileges");
  flags.Bool("--service", &service, "Create a service account");
  flags.StringList("--tag", &tagList, "Attach a tag KEY:VALUE");
  flags.ParseOrExit(args);
  // The two flags exclude each other. With --service, Privilege is left unset in the request
  // below.
  if (admin && service) {
    Exit(
        "'--admin' and '--service' are incompatible. Service accounts always inherit the "
        "privileges of the identity creating them");
  }
  messages::CreateIdentityRequest proto;
  if (admin) {
    proto.Privilege = messages::Privilege::Admin;
  } else if (!service) {
    proto.Privilege = messages::Privilege::User;
  }
  proto.IsServiceAccount = service;
  // Each tag splits at its first colon. "team:ops:x" gives key "team" and value "ops:x", and
  // "team:" gives an empty value. A repeated key keeps the last value.
  for (const auto& tag : tagList) {
    size_t colon = tag.find(':');
    if (colon == std::string::npos) Exitf("invalid tag {}: missing tag value", tag);
    proto.Tags[tag.substr(0, colon)] = tag.substr(colon + 1);
  }
  if (flags.Args().empty()) {
    // Only Ed25519 keys would be generated here, and those are refused in FIPS mode.
    Exitf("failed to generate API key: {}", "mtls: ed25519 not supported by FIPS module");
  }

  std::vector<std::string> ids;
  for (const auto& arg : flags.Args()) {
    // An API key argument is reduced to its identity, so only the identity is sent. Its error
    // prints "***" instead of the argument so the key text is not echoed.
    if (arg.starts_with("k1:") || arg.starts_with("k2:")) {
      auto key = mtls::ParsePrivateKey(arg);
      if (!key) Exitf("'{}' does not seem to be an identity", "***");
      ids.push_back((*key)->Identity().String());
    } else if (arg.starts_with("h1:")) {
      ids.push_back(arg);
    } else {
      Exitf("'{}' does not seem to be an identity", arg);
    }
  }

  // The client is created only after every argument has been checked, so a bad argument exits
  // before any request is sent.
  auto client = flags.NewClient();
  // Requests go one at a time, and the first failure exits. Identities created earlier in the list
  // stay created.
  for (const auto& text : ids) {
    auto id = mtls::ParseIdentity(text);
    Error err = id ? Error() : id.error();
    if (!err) {
      // Each request copies the shared privilege, service flag and tags, then sets its own
      // identity.
      messages::CreateIdentityRequest req = proto;
      req.Identity = *id;
      err = client->CreateIdentity(InterruptContext(), flags.Enclave, req);
    }
    if (err) {
      ExitRequestError(err, fmt::format("failed to create identity '{}'", text));
    }
  }
}

void rmIdentityCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kRmIdentityUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  // At least one identity is required and there is no upper limit.
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  // Deletions run in order and exit on the first failure. Identities before it stay deleted.
  for (const auto& text : flags.Args()) {
    auto id = mtls::ParseIdentity(text);
    Error err = id ? Error() : id.error();
    if (!err) {
      messages::DeleteIdentityRequest req;
      req.Identity = *id;
      err = client->DeleteIdentity(InterruptContext(), flags.Enclave, req);
    }
    if (err) {
      ExitRequestError(err, fmt::format("failed to delete identity {}", text));
    }
  }
}

void lsIdentityCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kLsIdentityUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  // Takes zero or one positional argument, the optional PREFIX.
  flags.ParseOrExit(args, 0, 1);

  PrintListing<messages::IdentityResponse>(
      flags, {"Privilege", "Date Created", "Identity"}, &client::Client::ListIdentities,
      [](const messages::IdentityResponse& item) {
        // The privilege is left-aligned in a 9-character column so the date and identity columns
        // line up.
        return fmt::format("{:<9} {} {}\n", messages::ToString(item.Privilege),
                           DateColumn(item.CreatedAt), Styled(Style::Blue, item.Identity.String()));
      });
}

void getIdentityCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kGetIdentityUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  flags.ParseOrExit(args, 1, SIZE_MAX);

  auto client = flags.NewClient();
  std::vector<messages::IdentityRequest> reqs;
  // Every identity is parsed before the single GetIdentity call, so any malformed one exits before
  // the server is contacted.
  for (const auto& text : flags.Args()) {
    auto id = mtls::ParseIdentity(text);
    if (!id) Exitf("identity {}: {}", text, id.error());
    reqs.push_back({.Identity = *id});
  }
  auto results = client->GetIdentity(InterruptContext(), flags.Enclave, reqs);
  if (!results) ExitRequestError(results.error());
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    // With --json, each result is printed as JSON followed by a newline, and the text layout is
    // skipped.
    if (flags.JSON) {
      if (Error err = FprintJSON(stdout, r, "\n")) Exit(err);
      continue;
    }
    // A blank line separates records but does not precede the first.
    std::string out = i > 0 ? "\n" : "";
    out += Styled(Style::Blue, "Identity     " + r.Identity.String()) + "\n";
    out += Styled(Style::Faint, "Privilege   ") + " " + messages::ToString(r.Privilege) +
           (r.IsServiceAccount ? " [service account]" : "") + "\n";
    out += Styled(Style::Faint, "Policy      ") + " " + r.Policy + "\n";
    out += Styled(Style::Faint, "Date        ") + " " + StatusDate(r.CreatedAt) + "\n";
    out += Styled(Style::Faint, "Owner       ") + " " + r.CreatedBy.String() + "\n";
    if (!r.ServiceAccounts.empty()) {
      out += Styled(Style::Faint, "SubAccounts ") + " " + std::to_string(r.ServiceAccounts.size()) +
             "\n";
    }
    // width is the longest tag key, so the colons align. Keys "team" and "env" give width 4, and
    // "env" is padded to "env ".
    size_t width = 0;
    for (const auto& [key, value] : r.Tags) width = std::max(width, key.size());
    bool first = true;
    for (const auto& [key, value] : r.Tags) {
      // Only the first tag line carries the label. Later lines are indented by 12 spaces, the
      // label's width.
      out += (first ? Styled(Style::Faint, "Tags        ") : std::string(12, ' ')) + " " +
             fmt::format("{:<{}} : {}", key, width, value) + "\n";
      first = false;
    }
    Print(stdout, out);
  }
}

}  // namespace kyrix::cli
