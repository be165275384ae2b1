// A small service that keeps working while a node of the cluster goes down.
//
//   export QUEXA_KMS_SERVER=10.0.0.1:7373,10.0.0.2:7373,10.0.0.3:7373
//   export QUEXA_KMS_API_KEY=k2:...
//   service ENCLAVE KEY
//
// It reads its nodes and API key from the environment (never from its command line, where
// other users could see them), then serves until SIGINT or SIGTERM: each of its workers asks
// for a data key and has the KMS open the sealed copy again, as a service that encrypts
// records would. All workers share one Client, which is safe and keeps one set of connections.
//
// When a node cannot be reached the library sends the request to another node by itself. What
// is left to the service are answers that say "not now" (kUnavailable: for example a cluster
// without a leader) and time-outs: it retries those with a growing pause, for at most a minute
// per request. Every other failure is final and ends the service with status 1.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

std::atomic<int> stopping{0};  // lock-free, so the signal handler may set it
void onSignal(int) { stopping = 1; }

std::atomic<long> served{0}, retries{0};
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool retryable(const kyrix::Status& s) { return s.IsUnavailable() || s.IsDeadlineExceeded(); }

// Runs op until it succeeds, fails for good, or a minute has passed.
template <class Op>
kyrix::Status withRetries(Op op) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    kyrix::Status s = op();
    if (s.ok() || !retryable(s) || std::chrono::steady_clock::now() > giveUp || stopping) {
      return s;
    }
    ++retries;
    say("retrying after: " + s.ToString());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

// One worker: data keys in a loop until the service stops; the first final failure is kept.
void work(kyrix::Client client, const std::string& enclave, const std::string& key, int id,
          kyrix::Status* failure) {
  for (long n = 0; !stopping; ++n) {
    const std::string ctx = "worker-" + std::to_string(id) + "-record-" + std::to_string(n);
    const kyrix::Bytes context(ctx.begin(), ctx.end());
    kyrix::DataKey dk;
    kyrix::Status s = withRetries([&] {
      kyrix::StatusOr<kyrix::DataKey> r = client.GenerateDataKey(enclave, key, context);
      if (r.ok()) dk = std::move(*r);
      return r.status();
    });
    if (s.ok()) {
      s = withRetries([&] {
        kyrix::StatusOr<kyrix::SecretBytes> r = client.Decrypt(enclave, key, dk.sealed, context);
        if (r.ok() && *r != dk.plaintext) {
          return kyrix::Status(kyrix::StatusCode::kInternal, "data key changed on its way back");
        }
        return r.status();
      });
    }
    if (!s.ok()) {
      if (stopping && retryable(s)) return;  // interrupted mid-retry: not a failure
      *failure = s;
      stopping = 1;
      return;
    }
    const long total = ++served;
    if (total % 10 == 0) say("served " + std::to_string(total));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service ENCLAVE KEY\n");
    return 2;
  }
  const std::string enclave = argv[1], key = argv[2];
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  kyrix::StatusOr<kyrix::ClientOptions> opts = kyrix::ClientOptions::FromEnvironment();
  if (!opts.ok()) return examples::Fail("reading the environment", opts.status());
  if (const char* ca = std::getenv("KYRIX_CA_FILE"); ca != nullptr) opts->ca_file = ca;
  // A bound per request, so a node that hangs instead of failing costs a retry, not the service.
  opts->timeout = std::chrono::seconds(10);
  kyrix::StatusOr<kyrix::Client> client = kyrix::Client::Open(*opts);
  if (!client.ok()) return examples::Fail("opening the client", client.status());
  say("serving with nodes " + std::to_string(client->Hosts().size()));

  constexpr int kWorkers = 2;
  std::vector<kyrix::Status> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(work, *client, enclave, key, i, &failures[i]);
  }
  for (auto& w : workers) w.join();

  say("stopped after " + std::to_string(served.load()) + " requests, " +
      std::to_string(retries.load()) + " retries");
  for (const auto& f : failures) {
    if (!f.ok()) return examples::Fail("serving", f);
  }
  return 0;
}
