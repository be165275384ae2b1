// Key commands: add-key, rm-key, ls-key, stat-key, and the data-key commands keygen and decrypt.
//
// add-key, rm-key and decrypt go through the public client API (kyrix/client.h), as programs do;
// the others print the wire messages as JSON and take options the public API does not offer.
#include <charconv>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/client.h"
#include "client/error.h"
#include "kyrix/client.h"
#include "libkyrix/bridge.h"

namespace kyrix::cli {

namespace {

constexpr const char* kAddKeyUsage =
    "Usage:\n"
    "    kyrix add-key [options] NAME\n"
    "\n"
    "Options:\n"
    "        --version            Create a new version of an existing key.\n"
    "        --type TYPE          Key type: AES256 or ChaCha20. (default: chosen by the server)\n"
    "        --import KEY         Import the base64-encoded key instead of generating one.\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix add-key my-key\n"
    "    $ kyrix add-key --version my-key\n";

constexpr const char* kRmKeyUsage =
    "Usage:\n"
    "    kyrix rm-key [options] NAME\n"
    "\n"
    "Options:\n"
    "        --version N          Delete only version N of the key.\n"
    "        --all                Delete all versions of the key.\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix rm-key my-key\n"
    "    $ kyrix rm-key --all my-key\n";

constexpr const char* kLsKeyUsage =
    "Usage:\n"
    "    kyrix ls-key [options] [PREFIX]\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix ls-key\n"
    "    $ kyrix ls-key my-\n";

constexpr const char* kStatKeyUsage =
    "Usage:\n"
    "    kyrix stat-key [options] NAME...\n"
    "\n"
    "Options:\n"
    "    -v, --version N          Show version N of the keys. (default: the latest)\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix stat-key my-key\n"
    "    $ kyrix stat-key -v 2 my-key\n";

constexpr const char* kKeygenUsage =
    "Usage:\n"
    "    kyrix keygen [options] NAME\n"
    "\n"
    "Options:\n"
    "    -v, --version N          Use version N of the key. (default: the latest)\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix keygen my-key\n";

constexpr const char* kDecryptUsage =
    "Usage:\n"
    "    kyrix decrypt [options] NAME DATA\n"
    "\n"
    "Options:\n"
    "    -k, --insecure           Skip server certificate verification.\n"
    "    -a, --api-key KEY        API key to authenticate to the KMS cluster.\n"
    "    -e, --enclave ENCLAVE    Operate within an enclave.\n"
    "        --json               Print output in JSON format.\n"
    "    -h, --help               Print command line options.\n"
    "\n"
    "Examples:\n"
    "    $ kyrix decrypt my-key v1:AK9+0Y3Bd2Cn3kSJGfXhvsj9...\n";

// Overwrites the string's bytes in place with OPENSSL_cleanse and keeps its length, so secret text
// does not stay readable in memory; an empty string has nothing to clear and is skipped.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The public client over the command's client; Ctrl-C cancels its operations.
kyrix::Client publicClient(const ClientFlags& flags) {
  // Every caller builds this only after ParseOrExit and its own option checks, so bad input exits
  // before any client exists.
  return libkyrix::FromInternal(flags.NewClient(), InterruptContext());
}

// Ends the process for a failed operation as ExitRequestError does: quietly with status 2 when
// interrupted, otherwise with the node and the message.
[[noreturn]] void exitStatus(const kyrix::Status& s) {
  // The status may report the cancellation itself, or the call may fail some other way after
  // Ctrl-C has fired the interrupt context; both cases are handled as an interrupt.
  if (s.IsCancelled() || InterruptContext().Done()) {
    std::fflush(stdout);
    std::exit(2);
  }
  // When the status names a host, the quoted host goes before the message, so a failure on node1
  // prints the quoted node1, a colon and then the message; otherwise only the message is printed.
  Exit(s.host().empty() ? s.message() : client::Quote(s.host()) + ": " + s.message());
}

// Maps the internal key type to the public enum; a value outside the two named cases falls through
// to kDefault.
kyrix::KeyType publicKeyType(crypto::SecretKeyType t) {
  switch (t) {
    case crypto::SecretKeyType::AES256:
      return kyrix::KeyType::kAES256;
    case crypto::SecretKeyType::ChaCha20:
      return kyrix::KeyType::kChaCha20;
  }
  return kyrix::KeyType::kDefault;
}

// A negative version would reach the server as "the latest" and act on the wrong version.
void checkVersion(int64_t version) {
  // Zero still passes: the callers use it as their default when no --version is given.
  if (version < 0) Exitf("invalid key version '{}': must not be negative", version);
}

}  // namespace

// Takes exactly one NAME and ends in one of three calls: ImportKey with decoded material,
// RotateKey for --version, or CreateKey; success prints nothing.
void addKeyCmd(const std::string& name, const Args& args) {
  std::string type, import;
  bool addVersion = false;
  ClientFlags flags(name, kAddKeyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.Bool("--version", &addVersion, "Create a new version of an existing key");
  flags.String("--type", &type, "Key type");
  flags.String("--import", &import, "Import the base64-encoded key");
  flags.ParseOrExit(args, 1, 1);
  const std::string& keyName = flags.Args().front();
  // Changed is used rather than an empty check, so an --import given with empty text still counts
  // as importing and goes through base64 decoding.
  const bool importing = flags.Changed("--import");
  if (addVersion && importing) Exit("cannot import key as new version");
  // An unparsable --type ends the command here, before any key material is decoded or a client is
  // built.
  auto keyType = messages::ParseKeyTypeText(type);
  if (!keyType) Exit(keyType.error());

  kyrix::SecretBytes material;
  if (importing) {
    auto decoded = base64::Decode(import);
    // The base64 argument is wiped before the decode result is checked, so it is cleared on the
    // error path too.
    wipe(import);
    if (!decoded) Exitf("inavlid key format: {}", decoded.error());
    // The key bytes are copied into SecretBytes, and the decoded buffer is then cleansed so only
    // the SecretBytes copy remains.
    material.assign(decoded->begin(), decoded->end());
    OPENSSL_cleanse(decoded->data(), decoded->size());
  }

  kyrix::Client client = publicClient(flags);
  const kyrix::KeyType t = publicKeyType(*keyType);
  kyrix::Status st;
  // Import is checked first; because --import together with --version was already rejected, the
  // three branches never overlap.
  if (importing) {
    st = client.ImportKey(flags.Enclave, keyName, material, t);
  } else if (addVersion) {
    st = client.RotateKey(flags.Enclave, keyName, t);
  } else {
    st = client.CreateKey(flags.Enclave, keyName, t);
  }
  if (!st.ok()) exitStatus(st);
}

void rmKeyCmd(const std::string& name, const Args& args) {
  int64_t version = 0;
  bool all = false;
  ClientFlags flags(name, kRmKeyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.Int("--version", &version, "Delete only this version of the key");
  flags.Bool("--all", &all, "Delete all versions of the key");
  flags.ParseOrExit(args, 1, 1);
  // Zero is also the value when --version is not given, so --version 0 with --all is not caught
  // here, and --all then decides the call.
  if (version != 0 && all) Exit("'--version' and '--all' are mutually exclusive");
  checkVersion(version);

  kyrix::Client client = publicClient(flags);
  const std::string& keyName = flags.Args().front();
  // Without --all the request goes to DeleteKeyVersion, with version 0 when --version was not
  // given.
  const kyrix::Status st = all ? client.DeleteKey(flags.Enclave, keyName)
                               : client.DeleteKeyVersion(flags.Enclave, keyName, version);
  if (!st.ok()) exitStatus(st);
}

void lsKeyCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kLsKeyUsage, ClientFlags::kAPIKey | ClientFlags::kEnclave);
  flags.ParseOrExit(args, 0, 1);

  // At most one PREFIX is accepted; each row prints the fields in the same order as the three
  // header labels.
  PrintListing<messages::KeyStatusResponse>(
      flags, {"Type    ", "Date Created", "Name"}, &client::Client::ListKeys,
      [](const messages::KeyStatusResponse& item) {
        // {:<8} left-aligns the type in eight characters to match the eight-character "Type    "
        // header, so "AES256" gets two trailing spaces.
        return fmt::format("{:<8} {} {}\n", crypto::ToString(item.Type), DateColumn(item.CreatedAt),
                           Styled(Style::Blue, item.Name));
      });
}

void statKeyCmd(const std::string& name, const Args& args) {
  int64_t version = 0;
  ClientFlags flags(name, kStatKeyUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  flags.Int("-v,--version", &version, "Show this version of the keys");
  flags.ParseOrExit(args, 1, SIZE_MAX);
  checkVersion(version);

  auto client = flags.NewClient();
  std::vector<messages::KeyStatusRequest> reqs;
  // Every name gets the same version, and all of them go to the server in one KeyStatus call.
  for (const auto& key : flags.Args()) reqs.push_back({.Name = key, .Version = version});
  auto results = client->KeyStatus(InterruptContext(), flags.Enclave, reqs);
  if (!results) Exit(results.error());
  PrintStatus(flags.JSON, *results, [](const auto& r) {
    // Each label is padded to eight characters so the values line up in one column.
    return fmt::format("{} {}\n{} {}\n{} {}\n{} {}\n{} {}\n", Styled(Style::Blue, "Name    "),
                       Styled(Style::Blue, r.Name), Styled(Style::Faint, "Version "), r.Version,
                       Styled(Style::Faint, "Type    "), crypto::ToString(r.Type),
                       Styled(Style::Faint, "Date    "), StatusDate(r.CreatedAt),
                       Styled(Style::Faint, "Owner   "), r.CreatedBy.String());
  });
}

void keygenCmd(const std::string& name, const Args& args) {
  int64_t version = 0;
  ClientFlags flags(name, kKeygenUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  flags.Int("-v,--version", &version, "Use this version of the key");
  flags.ParseOrExit(args, 1, 1);
  checkVersion(version);

  auto client = flags.NewClient();
  messages::GenerateKeyRequest req;
  req.Name = flags.Args().front();
  req.Version = version;
  // The request is sent as a one-element span, and only the first result is used.
  auto results = client->GenerateKey(InterruptContext(), flags.Enclave, std::span(&req, 1));
  if (!results) ExitRequestError(results.error());
  // A successful reply with no entries ends here, before front() would read an empty vector.
  if (results->empty()) Exit("the server sent no data key");
  const auto& r = results->front();
  if (flags.JSON) {
    if (Error err = FprintJSON(stdout, r)) Exit(err);
    return;
  }
  // The data key is copied once into the output, which is wiped after printing.
  std::string plaintext = base64::Encode(r.Plaintext);
  const std::string plainLabel = Styled(Style::Faint, "Plaintext   ");
  // The ciphertext is printed as v<version>:<base64>, the form decryptCmd parses; for version 3
  // the line shows "v3:" and then the base64 text, and it can be passed straight to decrypt.
  const std::string cipherLine = fmt::format("{}v{}:{}\n", Styled(Style::Faint, "Ciphertext  "),
                                             r.Version, base64::Encode(r.Ciphertext));
  std::string out;
  // The exact final size is reserved, so the appends never reallocate and leave stray copies of
  // the plaintext in freed buffers.
  out.reserve(plainLabel.size() + plaintext.size() + 1 + cipherLine.size());
  out.append(plainLabel).append(plaintext).append("\n").append(cipherLine);
  // The encoded plaintext is wiped as soon as it has been copied into out, before printing.
  wipe(plaintext);
  Print(stdout, out);
  wipe(out);
}

void decryptCmd(const std::string& name, const Args& args) {
  ClientFlags flags(name, kDecryptUsage,
                    ClientFlags::kAPIKey | ClientFlags::kEnclave | ClientFlags::kJSON);
  flags.ParseOrExit(args, 1, SIZE_MAX);
  // ParseOrExit allows one or more arguments, so this check requires the ciphertext; arguments
  // after the second are ignored.
  if (flags.Args().size() < 2) Exit("no ciphertext specified");
  const std::string& keyName = flags.Args()[0];
  const std::string& data = flags.Args()[1];

  kyrix::Client client = publicClient(flags);

  // The split is at the first colon. The base64 alphabet has no colon, so the first one separates
  // the version prefix from the data.
  const size_t colon = data.find(':');
  if (colon == std::string::npos) {
    Exitf("invalid ciphertext: missing key version prefix in '{}'", data);
  }
  const std::string_view prefix = std::string_view(data).substr(0, colon);
  // The prefix must start with 'v'; for "v2:AK9..." the digits are "2".
  if (prefix.empty() || prefix.front() != 'v') {
    Exitf("invalid ciphertext: invalid key version prefix in '{}'", data);
  }
  const std::string_view digits = prefix.substr(1);
  uint32_t version = 0;
  // from_chars into uint32_t gives these cases: "v:" has no digits and fails as invalid syntax,
  // "v4294967296" is out of range, and "v1x" stops early, so end falls short and it also counts as
  // invalid syntax.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec == std::errc::result_out_of_range) {
    Exitf(
        "invalid ciphertext: invalid key version prefix in '{}': parsing \"{}\": value out "
        "of range",
        data, digits);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    Exitf("invalid ciphertext: invalid key version prefix in '{}': parsing \"{}\": invalid syntax",
          data, digits);
  }
  // Everything after the colon is decoded as base64; a decode error reports the whole argument.
  auto ciphertext = base64::Decode(std::string_view(data).substr(colon + 1));
  if (!ciphertext) Exitf("invalid ciphertext '{}': {}", data, ciphertext.error());

  // The decoded bytes are moved into the Ciphertext together with the parsed version.
  auto plain =
      client.Decrypt(flags.Enclave, keyName, kyrix::Ciphertext{version, std::move(*ciphertext)});
  if (!plain.ok()) exitStatus(plain.status());
  // The wire message, for the JSON output; wiped with it.
  messages::DecryptResponse r;
  // The plaintext is copied into a DecryptResponse, which both output paths below read.
  r.Plaintext.assign(plain->begin(), plain->end());
  if (flags.JSON) {
    if (Error err = FprintJSON(stdout, r, "\n")) Exit(err);
    return;
  }
  std::string text;
  // Plaintext that is not valid UTF-8 is shown as base64; for valid text the empty text string
  // selects the raw bytes, and an empty plaintext prints only the newline.
  if (!ValidUTF8(r.Plaintext)) text = base64::Encode(r.Plaintext);
  std::string_view shown =
      text.empty()
          ? std::string_view(reinterpret_cast<const char*>(r.Plaintext.data()), r.Plaintext.size())
          : std::string_view(text);
  std::string out;
  // The buffer is reserved for the text plus the newline so appending never reallocates and leaves
  // copies behind.
  out.reserve(shown.size() + 1);
  out.append(shown).append("\n");
  // The base64 copy is wiped once it is in out; out itself is wiped after printing.
  wipe(text);
  Print(stdout, out);
  wipe(out);
}

}  // namespace kyrix::cli
