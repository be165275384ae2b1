// kyrix-load: the load generator and its helpers for benchmark set-ups.
//
//   kyrix-load run    --server HOST:PORT --api-key-file FILE --ca FILE [load options]
//   kyrix-load run    --raw https://HOST:PORT/PATH --ca FILE [load options]
//   kyrix-load init   DIR
//   kyrix-load join   --server HOST:PORT --api-key-file FILE --ca FILE HOST:PORT...
//   kyrix-load fsync  --file PATH [--duration 5s]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "load/engine.h"
#include "load/options.h"
#include "load/tools.h"

namespace {

using namespace kyrix;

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
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

Result<std::string> apiKey(const std::string& file) {
  if (!file.empty()) return readKey(file);
  if (const char* env = std::getenv("QUEXA_KMS_API_KEY"); env && *env) return std::string(env);
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kyrix-load: load generator and benchmark helpers"};
  app.require_subcommand(1);

  load::Options o;
  std::string keyFile, mix = "encrypt", duration = "10s", warmup = "1s";
  std::string servers;
  bool kv = false, noSetup = false;
  auto* run = app.add_subcommand("run", "send load and report throughput and latency");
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
  run->add_option("--size", o.PlaintextSize, "plaintext bytes")->capture_default_str();
  run->add_option("--batch", o.Batch, "frames per request")->capture_default_str();
  run->add_option("-d,--duration", duration, "measured time")->capture_default_str();
  run->add_option("-n,--requests", o.Requests, "measured requests instead of a duration");
  run->add_option("--warmup", warmup, "unmeasured time before the window")->capture_default_str();
  run->add_option("--rate", o.Rate, "target requests/s over all connections (0: unpaced)");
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

  CLI11_PARSE(app, argc, argv);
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
  if (*fsync) {
    auto d = load::ParseDuration(fsyncDuration);
    if (!d) return fail(d.error());
    auto r = load::FsyncLoop(fsyncFile, *d, fsyncSize);
    if (!r) return fail(r.error());
    if (fsyncKV) {
      fmt::print("writes={} seconds={:.3f} per_sec={:.1f}\n", r->Writes, r->Seconds, r->PerSec());
    } else {
      fmt::print("fdatasync    {} writes of {} B in {:.2f}s ({:.0f}/s)\n", r->Writes, fsyncSize,
                 r->Seconds, r->PerSec());
    }
    return 0;
  }

  for (size_t start = 0; start < servers.size();) {
    size_t comma = servers.find(',', start);
    if (comma == std::string::npos) comma = servers.size();
    if (comma > start) o.Servers.push_back(servers.substr(start, comma - start));
    start = comma + 1;
  }
  auto parsedMix = load::ParseMix(mix);
  if (!parsedMix) return fail(parsedMix.error());
  o.Mix = std::move(*parsedMix);
  auto d = load::ParseDuration(duration);
  if (!d) return fail(d.error());
  o.Duration = *d;
  auto w = load::ParseDuration(warmup);
  if (!w) return fail(w.error());
  o.Warmup = *w;
  o.Setup = !noSetup;
  auto key = apiKey(keyFile);
  if (!key) return fail(key.error());
  o.APIKey = std::move(*key);
  if (Error err = load::Validate(o)) return fail(err);

  auto report = load::Run(ctx, o);
  if (!report) return fail(report.error());
  fmt::print("{}", kv ? load::FormatKV(o, *report) : load::FormatText(o, *report));
  std::fflush(stdout);
  // Failed requests are reported, and make the run fail for scripts.
  return report->Errors == 0 && report->Requests > 0 ? 0 : 3;
}
