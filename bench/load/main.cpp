// kyrix-load: the load generator and its helpers for benchmark set-ups.
//
//   kyrix-load run    --server HOST:PORT --api-key-file FILE --ca FILE [load options]
//   kyrix-load run    --raw https://HOST:PORT/PATH --ca FILE [load options]
//   kyrix-load init   DIR
//   kyrix-load join   --server HOST:PORT --api-key-file FILE --ca FILE HOST:PORT...
//   kyrix-load fsync  --file PATH [--duration 5s]
//   kyrix-load populate --server HOST:PORT --api-key-file FILE --ca FILE
//                       [--versions N] [--keys N] [--enclaves N] [populate options]
//   kyrix-load list   --server HOST:PORT --api-key-file FILE --ca FILE [--enclave E]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "load/connect.h"
#include "load/engine.h"
#include "load/gendb.h"
#include "load/options.h"
#include "load/populate.h"
#include "load/tools.h"

namespace {

using namespace kyrix;

// Prints the error after the program name on stderr and gives exit status 1, the status of every
// failure except the failed-requests case at the end of main.
int fail(const Error& err) {
  fmt::print(stderr, "kyrix-load: {}\n", err.Message());
  return 1;
}

// The API key from a file (surrounding white space removed); the key is never taken from the
// command line, where other users could see it.
Result<std::string> readKey(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Fail(Errorf("failed to read API key file {}", path));
  std::stringstream ss;
  ss << f.rdbuf();
  // Trailing white space is stripped first and leading white space second, so "  k2:abc\n" becomes
  // "k2:abc" and a file of only white space gives an empty key.
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Splits on commas and drops empty pieces without trimming spaces: "a:1,,b:2," gives {"a:1",
// "b:2"}, and an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Takes the key from the file when one is named, otherwise from a non-empty QUEXA_KMS_API_KEY,
// otherwise an empty string rather than an error. An unreadable file fails here and does not fall
// back to the environment.
Result<std::string> apiKey(const std::string& file) {
  if (!file.empty()) return readKey(file);
  if (const char* env = std::getenv("QUEXA_KMS_API_KEY"); env && *env) return std::string(env);
  return std::string();
}

// Options shared by the subcommands that talk to a KMS through the client library.
struct kmsFlags {
  // Filled by CLI11 during parsing once Add has bound them; Servers stays one comma-separated
  // string until Dial splits it.
  std::string Servers;
  std::string KeyFile;
  load::Endpoint Endpoint;
  bool KV = false;

  // Must run before CLI11_PARSE so that the options write into this instance; populate and list
  // each bind their own instance.
  void Add(CLI::App* cmd) {
    cmd->add_option("--server", Servers, "nodes, comma-separated HOST:PORT")->required();
    cmd->add_option("--api-key-file", KeyFile, "file holding the API key (else QUEXA_KMS_API_KEY)");
    cmd->add_option("--ca", Endpoint.CAFile,
                    "PEM file or directory of trusted server certificates");
    cmd->add_flag("--insecure", Endpoint.Insecure, "do not verify the server");
    cmd->add_option("--server-name", Endpoint.ServerName, "TLS server name to send and verify");
    cmd->add_flag("--kv", KV, "print key=value pairs");
  }

  // Runs only after parsing, so Endpoint.Servers is rebuilt from the parsed text here and a bad
  // key file is reported only for the subcommand that dials.
  Result<std::shared_ptr<client::Client>> Dial() {
    Endpoint.Servers = splitList(Servers);
    auto key = apiKey(KeyFile);
    if (!key) return Fail(key.error());
    return load::NewKMSClient(Endpoint, *key);
  }
};

// The first count is every item accounted for so far, Present + Written + Conflicts. For example,
// 10 present, 80 written and 2 conflicts against a target of 100 show as "92 of 100". What is
// left-aligned in nine columns so the phase lines line up.
std::string phaseText(const load::PhaseReport& r) {
  return fmt::format(
      "{:<9} {} of {}: {} present, {} written, {} already there in {:.1f}s ({:.0f}/s)", r.What,
      r.Present + r.Written + r.Conflicts, r.Target, r.Present, r.Written, r.Conflicts, r.Seconds,
      r.PerSec());
}

}  // namespace

// Every option target is declared before the single CLI11_PARSE, because CLI11 writes into them by
// reference. Exactly one subcommand is required, and after parsing control goes to the first
// branch whose subcommand was given.
int main(int argc, char** argv) {
  CLI::App app{"kyrix-load: load generator and benchmark helpers"};
  app.require_subcommand(1);

  load::Options o;
  // Durations and the mix stay text until after parsing, so their defaults show in --help and are
  // then parsed by the same functions as user input.
  std::string keyFile, mix = "encrypt", duration = "10s", warmup = "1s", timeout = "10s";
  std::string servers;
  bool kv = false, noSetup = false;
  auto* run = app.add_subcommand("run", "send load and report throughput and latency");
  // Not required, unlike in kmsFlags, because raw mode names its target with --raw instead;
  // Validate demands one or the other.
  run->add_option("--server", servers, "nodes, comma-separated HOST:PORT");
  run->add_option("--raw", o.RawURL, "send the same request bytes to this https:// URL");
  run->add_option("--api-key-file", keyFile, "file holding the API key (else QUEXA_KMS_API_KEY)");
  run->add_option("--ca", o.CAFile, "PEM file or directory of trusted server certificates");
  run->add_flag("--insecure", o.Insecure, "do not verify the server");
  run->add_option("--server-name", o.ServerName, "TLS server name to send and verify");
  run->add_option("--enclave", o.Enclave, "enclave of the requests")->capture_default_str();
  run->add_option("--key", o.Key, "key of the requests (prefix of created keys)")
      ->capture_default_str();
  run->add_option("--mix", mix, "operations with weights, e.g. encrypt=70,decrypt=30")
      ->capture_default_str();
  run->add_option("-c,--connections", o.Connections, "persistent connections")
      ->capture_default_str();
  run->add_option("--h2-streams", o.Streams,
                  "HTTP/2 with this many concurrent streams per connection (0: HTTP/1.1)")
      ->capture_default_str();
  run->add_option("--threads", o.Threads, "event-loop threads of the connections")
      ->capture_default_str();
  run->add_option("--size", o.PlaintextSize, "plaintext bytes")->capture_default_str();
  run->add_option("--batch", o.Batch, "frames per request")->capture_default_str();
  run->add_option("-d,--duration", duration, "measured time")->capture_default_str();
  run->add_option("-n,--requests", o.Requests, "measured requests instead of a duration");
  run->add_option("--warmup", warmup, "unmeasured time before the window")->capture_default_str();
  run->add_option("--rate", o.Rate, "target requests/s over all connections (0: unpaced)");
  run->add_option("--request-timeout", timeout,
                  "a request unanswered this long fails and its connection is dialled again")
      ->capture_default_str();
  run->add_flag("--via-client", o.ViaClient, "send typed requests through the client library");
  run->add_flag("--no-setup", noSetup, "do not create the enclave and key");
  run->add_option("--server-pid", o.ServerPID, "sample CPU and memory of this local process");
  run->add_flag("--kv", kv, "print one line of key=value pairs");

  std::string initDir;
  auto* init = app.add_subcommand("init", "write keys, certificate and config for local servers");
  init->add_option("DIR", initDir, "directory")->required();

  std::string joinVia, joinKeyFile, joinCA;
  std::vector<std::string> joinHosts;
  auto* join = app.add_subcommand("join", "add nodes to the cluster of a node");
  join->add_option("--server", joinVia, "a node of the cluster")->required();
  join->add_option("--api-key-file", joinKeyFile, "file holding the administrator's API key");
  join->add_option("--ca", joinCA, "PEM file of trusted server certificates");
  join->add_option("HOSTS", joinHosts, "nodes to add, HOST:PORT")->required();

  std::string fsyncFile, fsyncDuration = "5s";
  size_t fsyncSize = 4096;
  bool fsyncKV = false;
  auto* fsync = app.add_subcommand("fsync", "rate of a plain write + fdatasync loop");
  fsync->add_option("--file", fsyncFile, "scratch file (removed afterwards)")->required();
  fsync->add_option("-d,--duration", fsyncDuration, "how long")->capture_default_str();
  fsync->add_option("--size", fsyncSize, "bytes per write")->capture_default_str();
  fsync->add_flag("--kv", fsyncKV, "print one line of key=value pairs");

  load::GenerateOptions go;
  auto* gendb = app.add_subcommand(
      "gendb", "write a data directory with many keys in many enclaves (no server needed)");
  gendb->add_option("DIR", go.Dir, "data directory (must not hold a database)")->required();
  gendb->add_option("--address", go.Address, "HOST:PORT the node will serve on")->required();
  gendb->add_option("--enclaves", go.Enclaves, "enclaves")->capture_default_str();
  gendb->add_option("--keys", go.Keys, "keys, spread over the enclaves")->capture_default_str();

  load::PopulateOptions po;
  kmsFlags popFlags;
  std::string progressEvery = "2s";
  auto* populate =
      app.add_subcommand("populate", "fill a node with enclaves, keys and key versions");
  popFlags.Add(populate);
  populate->add_option("--enclave", po.Enclave, "enclave of the keys")->capture_default_str();
  populate->add_option("--key", po.Key, "key that receives the versions")->capture_default_str();
  populate->add_option("--prefix", po.Prefix, "name prefix of created keys and enclaves")
      ->capture_default_str();
  populate->add_option("--versions", po.Versions, "versions the key holds in the end");
  populate->add_option("--keys", po.Keys, "keys PREFIXnnnnnn the enclave holds in the end");
  populate->add_option("--enclaves", po.Enclaves, "enclaves PREFIXnnnnnn in the end");
  populate->add_option("-c,--connections", po.Connections, "concurrent writers")
      ->capture_default_str();
  populate->add_option("--progress", progressEvery, "interval of progress lines (stderr)")
      ->capture_default_str();

  // Preset before the option is bound so that capture_default_str shows "bench" in --help and list
  // walks that enclave by default.
  messages::ListRequest listReq;
  listReq.Enclave = "bench";
  kmsFlags listFlags;
  auto* list = app.add_subcommand("list", "walk all keys of an enclave and time it");
  listFlags.Add(list);
  list->add_option("--enclave", listReq.Enclave, "enclave")->capture_default_str();
  list->add_option("--prefix", listReq.Prefix, "only keys with this prefix");
  list->add_option("--limit", listReq.Limit, "page size (0: the server's default)");

  // On a parse error or --help this returns from main with CLI11's exit code, so nothing below
  // runs.
  CLI11_PARSE(app, argc, argv);
  // A background context with no deadline or cancel, shared by every subcommand below.
  const Context ctx = Context::Background();

  if (*init) {
    if (Error err = load::InitDir(initDir)) return fail(err);
    return 0;
  }
  if (*join) {
    auto key = apiKey(joinKeyFile);
    if (!key) return fail(key.error());
    if (Error err = load::JoinNodes(ctx, joinVia, joinHosts, *key, joinCA)) return fail(err);
    return 0;
  }
  if (*gendb) {
    // The same secret the server reads, so the node can unseal its root key.
    const char* hsmKey = std::getenv("QUEXA_KMS_HSM_KEY");
    // Only an unset variable is rejected here; the value is passed through as it is.
    if (hsmKey == nullptr) return fail(Error::New("QUEXA_KMS_HSM_KEY is not set"));
    go.HSMKey = hsmKey;
    auto r = load::GenerateNode(go);
    if (!r) return fail(r.error());
    // FileBytes is shown in MiB, divided by 1048576.
    fmt::print("enclaves={} keys={} seconds={:.1f} file_mib={:.1f}\n", r->Enclaves, r->Keys,
               r->Seconds, r->FileBytes / 1048576.0);
    return 0;
  }
  if (*fsync) {
    // The duration is checked before FsyncLoop, so a malformed --duration fails without touching
    // the scratch file.
    auto d = load::ParseDuration(fsyncDuration);
    if (!d) return fail(d.error());
    auto r = load::FsyncLoop(fsyncFile, *d, fsyncSize);
    if (!r) return fail(r.error());
    // Key=value output for scripts; the text form also shows the write size.
    if (fsyncKV) {
      fmt::print("writes={} seconds={:.3f} per_sec={:.1f}\n", r->Writes, r->Seconds, r->PerSec());
    } else {
      fmt::print("fdatasync    {} writes of {} B in {:.2f}s ({:.0f}/s)\n", r->Writes, fsyncSize,
                 r->Seconds, r->PerSec());
    }
    return 0;
  }

  if (*populate) {
    // The interval and the other options are checked before dialling, so a bad option fails
    // without a connection.
    auto every = load::ParseDuration(progressEvery);
    if (!every) return fail(every.error());
    po.ProgressEvery = *every;
    if (Error err = load::ValidatePopulate(po)) return fail(err);
    auto c = popFlags.Dial();
    if (!c) return fail(c.error());
    // Progress lines go to stderr and the final phase lines go to stdout, so a script reading
    // stdout sees only the final results.
    auto reports = load::Populate(ctx, **c, po, [](const load::PhaseReport& r) {
      fmt::print(stderr, "  {}\n", phaseText(r));
    });
    if (!reports) return fail(reports.error());
    for (const auto& r : *reports) {
      if (popFlags.KV) {
        fmt::print(
            "phase={} target={} present={} written={} conflicts={} seconds={:.3f} per_sec={:.1f}\n",
            r.What, r.Target, r.Present, r.Written, r.Conflicts, r.Seconds, r.PerSec());
      } else {
        fmt::print("{}\n", phaseText(r));
      }
    }
    return 0;
  }
  if (*list) {
    auto c = listFlags.Dial();
    if (!c) return fail(c.error());
    auto r = load::ListAllKeys(ctx, **c, listReq);
    if (!r) return fail(r.error());
    if (listFlags.KV) {
      fmt::print("items={} pages={} seconds={:.3f}\n", r->Items, r->Pages, r->Seconds);
    } else {
      // The keys/s figure is guarded against a zero elapsed time and shows 0 in that case.
      fmt::print("listed {} keys of enclave {} in {:.3f}s ({} pages, {:.0f} keys/s)\n", r->Items,
                 listReq.Enclave, r->Seconds, r->Pages, r->Seconds > 0 ? r->Items / r->Seconds : 0);
    }
    return 0;
  }

  // Reached only for run, since every other subcommand has returned above. Each text option is
  // parsed in turn and the first failure ends the program. Validate runs last because it checks
  // the combination of the completed Options.
  o.Servers = splitList(servers);
  auto parsedMix = load::ParseMix(mix);
  if (!parsedMix) return fail(parsedMix.error());
  o.Mix = std::move(*parsedMix);
  auto d = load::ParseDuration(duration);
  if (!d) return fail(d.error());
  o.Duration = *d;
  auto w = load::ParseDuration(warmup);
  if (!w) return fail(w.error());
  o.Warmup = *w;
  auto t = load::ParseDuration(timeout);
  if (!t) return fail(t.error());
  o.Timeout = *t;
  // The flag is negative on the command line and positive in Options: --no-setup turns Setup off.
  o.Setup = !noSetup;
  auto key = apiKey(keyFile);
  if (!key) return fail(key.error());
  o.APIKey = std::move(*key);
  if (Error err = load::Validate(o)) return fail(err);

  auto report = load::Run(ctx, o);
  if (!report) return fail(report.error());
  // kv selects between the two formatters of the same report.
  fmt::print("{}", kv ? load::FormatKV(o, *report) : load::FormatText(o, *report));
  std::fflush(stdout);
  // Failed requests are reported, and make the run fail for scripts.
  return report->Errors == 0 && report->Requests > 0 ? 0 : 3;
}
