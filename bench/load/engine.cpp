/*
 * Runs a timed or counted load against KMS nodes or a raw HTTPS URL and reports throughput,
 * latency percentiles and CPU and memory figures. Run validates the options. A runner then
 * connects (key, certificate, trust and, outside raw mode, a client-library client), optionally
 * creates the enclave and key, and prepares each weighted operation both as batch frames and as
 * typed requests with cumulative selection thresholds. measure then either hands the frames to the
 * event loops through an EventPlan, whose Next and Check callbacks call back into the runner, or
 * starts one thread per connection stream that sends through the client library. The per-thread
 * tallies are merged into one Report, which FormatText and FormatKV render.
 */
#include "load/engine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "client/client.h"
#include "cmds/encoding.h"
#include "crypto/random.h"
#include "load/connect.h"
#include "load/event_loop.h"
#include "messages/request.h"
#include "messages/response.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "request.pb.h"
#include "response.pb.h"

#include <openssl/ssl.h>

namespace kyrix::load {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace pb = quexa::kms;

// Distinct failure texts kept per worker and in the report.
constexpr size_t kMaxErrorSamples = 8;
// A run that has not ended this long after its planned end is stuck.
constexpr auto kStuckAfter = 60s;
// Used by every encrypt, decrypt and generate request. The ciphertext for decryption is sealed
// with the same bytes, so opening succeeds.
constexpr std::string_view kAssociatedData = "kyrix-load";

// Maps a load operation to its KMS command. A value outside the enum yields Command(0).
cmds::Command commandOf(Op op) {
  switch (op) {
    case Op::Encrypt:
      return cmds::KeyEncrypt;
    case Op::Decrypt:
      return cmds::KeyDecrypt;
    case Op::Generate:
      return cmds::KeyGenerate;
    case Op::Status:
      return cmds::KeyStatus;
    case Op::Create:
      return cmds::KeyCreate;
  }
  return cmds::Command(0);
}

std::string hostOf(std::string_view server) {
  if (server.starts_with("https://")) server.remove_prefix(8);
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Everything one operation needs, prepared before the clock starts.
struct prepared {
  Op Operation{};
  cmds::Command Cmd{0};
  std::vector<uint8_t> Body{};  // Batch frames (not used for Create, whose names change)
  // Typed requests for the client-library path.
  std::vector<messages::EncryptRequest> Encrypt{};
  std::vector<messages::DecryptRequest> Decrypt{};
  std::vector<messages::GenerateKeyRequest> Generate{};
  std::vector<messages::KeyStatusRequest> Status{};
};

using workerResult = Tally;

// CPU time of a process in seconds, from /proc (utime + stime); -1 when unreadable.
double processCPU(int pid) {
  // Reads the Linux proc stat file. A missing file makes getline fail, which gives -1.
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name may hold blanks; the fields after it are plain.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Converts clock ticks to seconds: 250 ticks at 100 ticks per second is 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident set of a process in MiB; -1 when unreadable.
double processRSS(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) {
      // stoull skips the blanks after "VmRSS:" and stops at " kB". For example, 204800 kB is 200
      // MiB.
      return static_cast<double>(std::stoull(line.substr(6))) / 1024.0;  // kB
    }
  }
  return -1;
}

// CPU time of this process, user plus system, in seconds. It is read at the window's start and end
// to work out the load side's share of a core.
double selfCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Whether body holds exactly n frames of cmd, back to back.
bool wellFormed(std::span<const uint8_t> body, cmds::Command cmd, size_t n) {
  size_t frames = 0;
  while (!body.empty()) {
    if (body.size() < cmds::kHeaderSize) return false;
    // Reads a big-endian 16-bit command code from the first two bytes and a big-endian 32-bit
    // payload length from the next four. For example, 00 05 00 00 01 00 is code 5 with a 256-byte
    // payload.
    const uint16_t code = static_cast<uint16_t>(body[0] << 8 | body[1]);
    const size_t len = static_cast<size_t>(body[2]) << 24 | static_cast<size_t>(body[3]) << 16 |
                       static_cast<size_t>(body[4]) << 8 | body[5];
    // A frame of another command, or a length running past the remaining bytes, fails the check.
    // So does a trailing piece shorter than a header.
    if (code != cmd.Code() || body.size() - cmds::kHeaderSize < len) return false;
    body = body.subspan(cmds::kHeaderSize + len);
    ++frames;
  }
  // An empty body passes only when n is 0, which is what a Create answer must be.
  return frames == n;
}

class runner {
 public:
  // o_ is kept by reference, so the Options must outlive the runner.
  runner(const Context& ctx, const Options& o) : ctx_(ctx), o_(o) {}

  Result<Report> Run() {
    // The order matters: connect creates kms_, setup needs it, and prepare uses it to seal the
    // ciphertext for decryption. Setup runs only outside raw mode and only when Options.Setup is
    // set.
    if (Error err = connect()) return Fail(std::move(err));
    if (o_.RawURL.empty()) {
      if (o_.Setup) {
        if (Error err = setup()) return Fail(std::move(err));
      }
    }
    if (Error err = prepare()) return Fail(std::move(err));
    return measure();
  }

 private:
  Error connect() {
    std::shared_ptr<const mtls::PrivateKey> key;
    if (!o_.APIKey.empty()) {
      auto parsed = mtls::ParsePrivateKey(o_.APIKey);
      if (!parsed) return parsed.error().Context("invalid API key");
      key = *parsed;
    } else {
      // Raw mode without an API key still presents a certificate, so the handshake is the
      // same mutual-TLS one the KMS performs.
      auto fresh = mtls::GenerateKeyECDSA(mtls::Curve::P256);
      if (!fresh) return fresh.error();
      key = std::make_shared<mtls::ECDSAPrivateKey>(std::move(*fresh));
    }

    // The certificate made from the key is what eventTLS presents for mutual TLS.
    auto cert = mtls::GenerateCertificate(*key);
    if (!cert) return cert.error();
    cert_ = std::move(*cert);
    // Without a CA file roots_ stays empty, and eventTLS then trusts the default verify paths.
    if (!o_.CAFile.empty()) {
      auto pool = mtls::ReadCertPool(o_.CAFile);
      if (!pool) return pool.error().Context("failed to read CA certificates");
      roots_ = std::move(*pool);
    }

    // In raw mode no client-library client is built and kms_ stays null.
    if (o_.RawURL.empty()) {
      auto c = NewKMSClient(Endpoint{.Servers = o_.Servers,
                                     .CAFile = o_.CAFile,
                                     .Insecure = o_.Insecure,
                                     .ServerName = o_.ServerName},
                            key);
      if (!c) return c.error();
      kms_ = std::move(*c);
    }
    return {};
  }

  // Creates the enclave and the key unless they exist.
  Error setup() {
    bool needKey = false;
    // The key is created only if some mix entry uses it, that is, any operation other than Create.
    for (const auto& e : o_.Mix) needKey |= e.Operation != Op::Create;
    Error err = kms_->CreateEnclave(ctx_, messages::CreateEnclaveRequest{.Name = o_.Enclave});
    // Status 409 is accepted as "already exists", so setup can be repeated against the same node.
    if (err && StatusOf(err) != 409) return err.Context("failed to create enclave");
    if (needKey) {
      err = kms_->CreateKey(ctx_, o_.Enclave, messages::CreateKeyRequest{.Name = o_.Key});
      if (err && StatusOf(err) != 409) return err.Context("failed to create key");
    }
    return {};
  }

  Error prepare() {
    // One random plaintext of PlaintextSize bytes is shared by every request of the run.
    std::vector<uint8_t> plaintext(o_.PlaintextSize);
    if (Error err = crypto::ReadRandom(plaintext)) return err;
    const std::vector<uint8_t> ad = bytesOf(kAssociatedData);
    // Decryption needs a ciphertext the key really made.
    std::optional<messages::EncryptResponse> sealed;
    bool wantsDecrypt = false;
    for (const auto& e : o_.Mix) wantsDecrypt |= e.Operation == Op::Decrypt;
    if (wantsDecrypt && o_.RawURL.empty()) {
      messages::EncryptRequest req;
      req.Name = o_.Key;
      req.Plaintext.assign(plaintext.begin(), plaintext.end());
      req.AssociatedData = ad;
      auto out = kms_->Encrypt(ctx_, o_.Enclave, std::span(&req, 1));
      if (!out) return out.error().Context("failed to make a ciphertext for decryption");
      // One request must give exactly one result. Anything else is treated as a failure to seal.
      if (out->size() != 1) return Error::New("failed to make a ciphertext for decryption");
      sealed = std::move(out->front());
    }

    double total = 0;
    // The total includes all weights, but entries with a weight of 0 or less get no prepared entry
    // below.
    for (const auto& e : o_.Mix) total += e.Weight;
    double cumulative = 0;
    for (const auto& e : o_.Mix) {
      if (e.Weight <= 0) continue;
      // Thresholds accumulate each entry's share. Weights 3 and 1 give 0.75 and 1.0, so a draw of
      // 0.8 picks the second entry.
      prepared p{.Operation = e.Operation, .Cmd = commandOf(e.Operation)};
      for (size_t i = 0; i < o_.Batch; ++i) {
        Error err;
        switch (e.Operation) {
          case Op::Encrypt: {
            messages::EncryptRequest req;
            req.Name = o_.Key;
            req.Plaintext.assign(plaintext.begin(), plaintext.end());
            req.AssociatedData = ad;
            // Each request is appended as a frame to Body and also kept in typed form, so both
            // paths send the same batch of Batch requests.
            err = cmds::Encode(p.Body, p.Cmd, req);
            p.Encrypt.push_back(std::move(req));
            break;
          }
          case Op::Decrypt: {
            messages::DecryptRequest req;
            req.Name = o_.Key;
            req.AssociatedData = ad;
            if (sealed) {
              req.Version = sealed->Version;
              req.Ciphertext = sealed->Ciphertext;
            } else {
              req.Ciphertext.assign(plaintext.size() + 44, 0);  // raw mode: shape only
            }
            err = cmds::Encode(p.Body, p.Cmd, req);
            p.Decrypt.push_back(std::move(req));
            break;
          }
          case Op::Generate: {
            messages::GenerateKeyRequest req;
            req.Name = o_.Key;
            req.AssociatedData = ad;
            err = cmds::Encode(p.Body, p.Cmd, req);
            p.Generate.push_back(std::move(req));
            break;
          }
          case Op::Status: {
            messages::KeyStatusRequest req{.Name = o_.Key};
            err = cmds::Encode(p.Body, p.Cmd, req);
            p.Status.push_back(std::move(req));
            break;
          }
          case Op::Create: {
            pb::CreateKeyRequest req;
            req.set_name(o_.Key + "-0");
            err = cmds::EncodePB(p.Body, p.Cmd, req);  // the shape of one; names vary per request
            break;
          }
        }
        if (err) return err;
      }
      cumulative += e.Weight / total;
      ops_.push_back(std::move(p));
      thresholds_.push_back(cumulative);
    }
    // Setting the last threshold to exactly 1.0 keeps floating-point rounding in the running sum
    // from leaving a draw near 1 above every threshold.
    thresholds_.back() = 1.0;

    // Names of created keys must not collide with earlier runs.
    std::array<uint8_t, 4> tag{};
    if (Error err = crypto::ReadRandom(tag)) return err;
    // Four random bytes become eight hex digits: 0a ff 01 20 gives "0aff0120".
    runTag_ = fmt::format("{:02x}{:02x}{:02x}{:02x}", tag[0], tag[1], tag[2], tag[3]);
    return {};
  }

  Result<Report> measure() {
    const auto start = Clock::now();
    // The window opens after the warm-up. Requests of 0 means timed mode, which ends at end_.
    // Otherwise remaining_ holds the count that the workers claim.
    begin_ = start + o_.Warmup;
    timed_ = o_.Requests == 0;
    end_ = begin_ + o_.Duration;
    remaining_.store(static_cast<int64_t>(o_.Requests));

    std::vector<workerResult> results;
    std::vector<std::thread> workers;
    std::optional<Error> eventErr;
    uint64_t eventDials = 0;
    // Outside the client-library path, a single thread runs RunEventLoops, which returns one tally
    // per loop thread plus its number of dials.
    if (eventDriven()) {
      auto plan = eventPlan();
      if (!plan) return Fail(plan.error());
      // results, eventErr and eventDials are written by this thread and read only after it is
      // joined.
      workers.emplace_back([this, plan = std::move(*plan), &results, &eventErr, &eventDials] {
        auto r = RunEventLoops(ctx_, plan);
        if (!r) {
          eventErr = r.error();
          return;
        }
        results = std::move(r->Threads);
        eventDials = r->Dials;
      });
    } else {
      // results is sized before any thread starts, so each worker's reference to its slot stays
      // valid.
      results.resize(workerCount());
      workers.reserve(workerCount());
      for (size_t i = 0; i < workerCount(); ++i) {
        workers.emplace_back([this, i, &results] { work(i, results[i]); });
      }
    }

    // Resident memory of the server, sampled through the window.
    std::atomic<bool> sampling{o_.ServerPID > 0};
    double rssPeak = -1;
    std::thread sampler;
    if (sampling) {
      sampler = std::thread([&] {
        std::this_thread::sleep_until(begin_);
        while (sampling.load()) {
          rssPeak = std::max(rssPeak, processRSS(o_.ServerPID));
          std::this_thread::sleep_for(100ms);
        }
      });
    }

    std::this_thread::sleep_until(begin_);
    // CPU is read at begin_. The closing reading is taken at end_ in timed mode, and after all
    // workers join in count mode.
    const double serverCPU0 = o_.ServerPID > 0 ? processCPU(o_.ServerPID) : -1;
    const double selfCPU0 = selfCPU();
    double serverCPU1 = -1, selfCPU1 = 0;
    auto stopClocks = [&] {
      serverCPU1 = o_.ServerPID > 0 ? processCPU(o_.ServerPID) : -1;
      selfCPU1 = selfCPU();
    };
    if (timed_) {
      std::this_thread::sleep_until(end_);
      stopClocks();
    }
    // A worker blocked on a server that stopped answering would keep the run from ending. The
    // event loops fail such requests themselves after the request timeout; this is the last
    // resort of the client-library path.
    const auto stuck = std::max<Clock::duration>(kStuckAfter, 2 * o_.Timeout);
    std::thread watchdog([this, stuck] {
      // Count mode has no planned end, so the limit is 24 hours after begin_, plus stuck.
      const auto limit = (timed_ ? end_ : begin_ + std::chrono::hours(24)) + stuck;
      while (!finished_.load()) {
        if (Clock::now() > limit) {
          fmt::print(stderr, "kyrix-load: requests still unanswered {}s after the end\n",
                     std::chrono::duration_cast<std::chrono::seconds>(stuck).count());
          // _Exit ends the process without joining threads or running destructors, since the
          // blocked workers cannot be joined.
          std::_Exit(1);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
    for (auto& w : workers) w.join();
    // Set only once every worker has been joined, which lets the watchdog loop stop.
    finished_.store(true);
    watchdog.join();
    if (!timed_) stopClocks();
    sampling.store(false);
    if (sampler.joinable()) sampler.join();
    if (eventErr) return Fail(*eventErr);

    Report r;
    std::map<std::string, uint64_t> texts;
    Clock::time_point lastEnd = begin_;
    for (auto& w : results) {
      r.Latency.Merge(w.Latency);
      r.Queued.Merge(w.Queued);
      r.Lateness.Merge(w.Lateness);
      r.Service.Merge(w.Service);
      r.Requests += w.Requests;
      r.Errors += w.Errors;
      lastEnd = std::max(lastEnd, w.LastEnd);
      // Failure texts are summed across workers. std::map is ordered, so the samples kept are the
      // first kMaxErrorSamples texts in sort order, not the most frequent ones.
      for (auto& [t, n] : w.ErrorTexts) texts[t] += n;
    }
    for (auto& [t, n] : texts) {
      if (r.ErrorSamples.size() < kMaxErrorSamples) r.ErrorSamples.push_back({t, n});
    }
    // Operations are requests times the batch size: 1000 requests of batch 100 give 100000
    // operations.
    r.Ops = r.Requests * o_.Batch;
    // Timed mode divides by the whole planned window. Count mode divides by the time until the
    // last recorded answer.
    r.Seconds = std::chrono::duration<double>((timed_ ? end_ : lastEnd) - begin_).count();
    r.Dials = eventDials;
    if (r.Seconds > 0) {
      // CPU is a fraction of one core: 3 s of CPU over a 2 s window is 1.5.
      r.LoadCPU = (selfCPU1 - selfCPU0) / r.Seconds;
      // Server CPU is set only when both proc readings succeeded.
      if (serverCPU0 >= 0 && serverCPU1 >= 0) r.ServerCPU = (serverCPU1 - serverCPU0) / r.Seconds;
    }
    r.ServerRSSMiB = rssPeak;
    return r;
  }

  // Prepared bytes, over HTTP/1.1 or HTTP/2, go through the event loops; typed requests (the
  // client library) keep a thread per connection (or stream).
  bool eventDriven() const { return !o_.ViaClient; }

  // The TLS context of the event loops: the same certificate, trust and groups as the client.
  Result<std::shared_ptr<SSL_CTX>> eventTLS() {
    // The context is owned by the shared_ptr, and SSL_CTX_free is its deleter.
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Fail(Error::New("TLS: cannot create a client context"));
    SSL_CTX* c = ctx.get();
    // The context uses TLS 1.2 or later, the P-256, P-384 and P-521 groups, and the same
    // certificate and key as the client, so the server sees a mutual-TLS handshake.
    bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set1_groups_list(c, "P-256:P-384:P-521") == 1 &&
              SSL_CTX_use_certificate(c, cert_->Leaf.get()) == 1 &&
              SSL_CTX_use_PrivateKey(c, cert_->Key.get()) == 1;
    // Adds the chain entries after the first as extra chain certificates.
    for (size_t i = 1; ok && i < cert_->Chain.size(); ++i) {
      ok = SSL_CTX_add1_chain_cert(c, cert_->Chain[i].get()) == 1;
    }
    // A CA pool from the file replaces the context's certificate store. Without one, the system's
    // default paths are used.
    if (ok && roots_) {
      SSL_CTX_set1_cert_store(c, roots_->Store());
    } else if (ok) {
      ok = SSL_CTX_set_default_verify_paths(c) == 1;
    }
    // ALPN lists are a length byte followed by the name. sizeof minus 1 drops the string literal's
    // terminating NUL, so "\x02h2" is passed as 3 bytes.
    static constexpr unsigned char kHTTP1[] = "\x08http/1.1";
    static constexpr unsigned char kHTTP2[] = "\x02h2";
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike the calls above, which return 1. HTTP/2
    // is offered only when streams are requested.
    ok = ok && (o_.Streams > 0 ? SSL_CTX_set_alpn_protos(c, kHTTP2, sizeof kHTTP2 - 1)
                               : SSL_CTX_set_alpn_protos(c, kHTTP1, sizeof kHTTP1 - 1)) == 0;
    if (!ok) return Fail(Error::New("TLS: cannot set up the client context"));
    SSL_CTX_set_verify(c, o_.Insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    return ctx;
  }

  Result<EventPlan> eventPlan() {
    auto tls = eventTLS();
    if (!tls) return Fail(tls.error());
    // eventCtx_ keeps the context alive while the plan holds only its raw pointer.
    eventCtx_ = *tls;
    EventPlan plan;
    plan.TLS = eventCtx_.get();
    plan.ServerName = o_.ServerName;
    plan.Insecure = o_.Insecure;
    plan.Threads = o_.Threads;
    plan.Streams = o_.Streams;
    plan.Rate = o_.Rate;
    plan.Timeout = o_.Timeout;
    plan.Begin = begin_;
    plan.End = end_;
    plan.Timed = timed_;
    plan.Remaining = &remaining_;
    // Splits host:port. "[::1]:8443" gives host "::1" and port "8443". "[::1]" and "kms" have no
    // port after any ']', so they default to 443. Authority always keeps the text as given.
    auto split = [](std::string_view hostport, EventTarget& t) {
      t.Authority = std::string(hostport);
      const size_t colon = hostport.rfind(':');
      const bool bracketed = !hostport.empty() && hostport.front() == '[';
      if (colon == std::string_view::npos || (bracketed && hostport.find(']') > colon)) {
        t.Host = std::string(hostport);
        t.Port = "443";
      } else {
        t.Host = std::string(hostport.substr(0, colon));
        t.Port = std::string(hostport.substr(colon + 1));
      }
      if (t.Host.size() > 1 && t.Host.front() == '[' && t.Host.back() == ']') {
        t.Host = t.Host.substr(1, t.Host.size() - 2);
      }
    };
    for (size_t i = 0; i < o_.Connections; ++i) {
      EventTarget t;
      if (o_.RawURL.empty()) {
        // Connections are spread round-robin over the servers: 5 connections over 2 servers go to
        // servers 0, 1, 0, 1, 0.
        split(hostOf(o_.Servers[i % o_.Servers.size()]), t);
        t.Path = fmt::format("/v1/kms/{}", o_.Enclave);
      } else {
        // Skips the 8-character scheme prefix. The host is what precedes the first '/', and the
        // rest, or "/", is the path.
        std::string_view rest = std::string_view(o_.RawURL).substr(8);
        const size_t slash = rest.find('/');
        split(rest.substr(0, slash), t);
        t.Path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
      }
      plan.Targets.push_back(std::move(t));
    }
    // One state per connection, seeded from its index only, so a given connection draws the same
    // sequence of operations in every run.
    conns_.assign(o_.Connections, connState{});
    for (size_t i = 0; i < o_.Connections; ++i) {
      conns_[i].rng.seed(0x9e3779b97f4a7c15ull * (i + 1));
    }
    // The loops call Next with a connection index and Check with the operation index that Next put
    // into the EventRequest.
    plan.Next = [this](size_t i) { return nextRequest(i); };
    plan.Check = [this](size_t op, int status, std::span<const uint8_t> body) {
      return checkAnswer(ops_[op], status, body);
    };
    return plan;
  }

  EventRequest nextRequest(size_t i) {
    connState& c = conns_[i];
    const double x = c.pick(c.rng);
    size_t k = 0;
    while (k + 1 < ops_.size() && x > thresholds_[k]) ++k;
    const prepared& p = ops_[k];
    // Every Create in KMS mode needs a new key name, so its body is rebuilt in the connection's
    // own buffer. Other operations send the shared prepared body.
    if (p.Operation == Op::Create && o_.RawURL.empty()) {
      c.body.clear();
      pb::CreateKeyRequest ck;
      // For example, "bench-key-0aff0120-3-17" is the 18th key made by connection 3 in the run
      // tagged 0aff0120.
      ck.set_name(fmt::format("{}-{}-{}-{}", o_.Key, runTag_, i, c.created++));
      // A name that cannot be encoded is a bug of this tool; the server then answers 400.
      (void)cmds::EncodePB(c.body, p.Cmd, ck);
      return EventRequest{k, c.body};
    }
    return EventRequest{k, p.Body};
  }

  std::string checkAnswer(const prepared& p, int status, std::span<const uint8_t> body) {
    if (status != 200) {
      pb::ErrResponse e;
      // Only in KMS mode is an error body parsed for its message. A raw server's body is not
      // assumed to be a KMS error.
      if (o_.RawURL.empty() && e.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        return fmt::format("status {}: {}", status, e.message());
      }
      return fmt::format("status {}", status);
    }
    if (o_.RawURL.empty()) {
      // A Create answer carries no frames. Every other answer must carry one frame of the same
      // command per batch entry.
      const size_t want = p.Operation == Op::Create ? 0 : o_.Batch;
      if (!wellFormed(body, p.Cmd, want)) {
        return fmt::format("malformed answer of {} bytes", body.size());
      }
    }
    return {};
  }

  // Whether the worker may start another request; in count mode it also claims one.
  bool more(Clock::time_point now) {
    // Cancellation ends all work. Warm-up requests in count mode claim nothing. Once the window
    // opens, fetch_sub lets exactly the configured number of claims succeed: with 2 left, three
    // calls see 2, 1 and 0, and the third stops.
    if (ctx_.Done()) return false;
    if (timed_) return now < end_;
    if (now < begin_) return true;
    return remaining_.fetch_sub(1) > 0;
  }

  void work(size_t index, workerResult& res) {
    // Each request registers with its context; a context per worker keeps the connections
    // from contending for one lock.
    const Context wctx = Context::WithCancel(ctx_);
    std::mt19937_64 rng(0x9e3779b97f4a7c15ull * (index + 1));
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    uint64_t created = 0;

    // With a target rate each worker sends on its own fixed schedule, staggered so that the
    // workers do not fire together. A request waits for the worker's previous answer: that wait
    // is kept apart (Queued) from the worker's own delay (Lateness).
    const bool paced = o_.Rate > 0;
    // With pacing, each worker sends every workerCount/Rate seconds: 4 workers at 1000/s send
    // every 4 ms each, starting at offsets 0, 1, 2 and 3 ms.
    const auto interval = paced ? std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(workerCount() / o_.Rate))
                                : Clock::duration::zero();
    Clock::time_point next = Clock::now() + interval * index / workerCount();
    Clock::time_point freeAt{};

    for (;;) {
      Clock::time_point sched = Clock::now();
      if (paced) {
        // A worker that is behind does not sleep, and sched stays at the planned time. Its delay
        // therefore counts toward latency instead of shifting the schedule.
        if (next > sched) {
          std::this_thread::sleep_until(next);
        }
        sched = next;
        next += interval;
      }
      if (!more(sched)) break;

      const double x = pick(rng);
      size_t k = 0;
      while (k + 1 < ops_.size() && x > thresholds_[k]) ++k;
      const prepared& p = ops_[k];

      const Clock::time_point started = Clock::now();
      const Clock::time_point t0 = paced ? sched : started;
      // The moment the request was both due and free of the worker's previous answer.
      const Clock::time_point ready = std::max(sched, freeAt);
      std::string failure = viaClient(wctx, p, index, created);
      const Clock::time_point t1 = Clock::now();
      freeAt = t1;

      // Requests scheduled during warm-up, or finishing after end_ in timed mode, are dropped from
      // every tally, including failures.
      if (t0 < begin_ || (timed_ && t1 > end_)) continue;  // outside the window
      res.LastEnd = std::max(res.LastEnd, t1);
      if (paced) {
        // For a request due at 0 ms, freed at 3 ms, sent at 3.2 ms and answered at 5 ms: Queued is
        // 3 ms, Lateness 0.2 ms, Service 1.8 ms and Latency 5 ms.
        res.Queued.Record(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ready - sched).count()));
        res.Lateness.Record(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(started - ready).count()));
      }
      if (failure.empty()) {
        ++res.Requests;
        res.Latency.Record(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        if (paced) {
          res.Service.Record(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - started).count()));
        }
      } else {
        res.Fail(std::move(failure));
      }
    }
  }

  // One typed request through the client library.
  std::string viaClient(const Context& ctx, const prepared& p, size_t index, uint64_t& created) {
    // An error, or a result count other than Batch, becomes the failure text. An empty string
    // means success.
    auto check = [&](const auto& out) -> std::string {
      if (!out) return out.error().Message();
      if (out->size() != o_.Batch)
        return fmt::format("{} results for {} requests", out->size(), o_.Batch);
      return {};
    };
    switch (p.Operation) {
      case Op::Encrypt:
        return check(kms_->Encrypt(ctx, o_.Enclave, p.Encrypt));
      case Op::Decrypt:
        return check(kms_->Decrypt(ctx, o_.Enclave, p.Decrypt));
      case Op::Generate:
        return check(kms_->GenerateKey(ctx, o_.Enclave, p.Generate));
      case Op::Status:
        return check(kms_->KeyStatus(ctx, o_.Enclave, p.Status));
      case Op::Create: {
        messages::CreateKeyRequest req{
            .Name = fmt::format("{}-{}-{}-{}", o_.Key, runTag_, index, created++)};
        Error err = kms_->CreateKey(ctx, o_.Enclave, req);
        return err ? err.Message() : std::string();
      }
    }
    return "unknown operation";
  }

  Context ctx_;
  const Options& o_;
  std::optional<mtls::CertPool> roots_;
  // Connections times streams, with 0 streams counted as 1: 8 connections give 8 workers without
  // HTTP/2, or 32 with 4 streams.
  size_t workerCount() const { return o_.Connections * std::max<size_t>(o_.Streams, 1); }

  std::optional<mtls::TLSCertificate> cert_;
  std::shared_ptr<SSL_CTX> eventCtx_;
  // Per connection of the event loops, touched only by that connection's loop thread.
  struct connState {
    // Drives this connection's choice of operation, as the worker rng does on the client-library
    // path.
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> pick{0.0, 1.0};
    std::vector<uint8_t> body;  // the current KEY:CREATE request
    // Counts this connection's created keys, so the key names it sends stay unique.
    uint64_t created = 0;
  };
  std::vector<connState> conns_;

  std::shared_ptr<client::Client> kms_;
  std::vector<prepared> ops_;
  std::vector<double> thresholds_;  // cumulative share of each entry of ops_
  std::string runTag_;

  Clock::time_point begin_{}, end_{};
  bool timed_ = true;
  // Shared by every worker and, through plan.Remaining, by the event loops.
  std::atomic<int64_t> remaining_{0};
  std::atomic<bool> finished_{false};
};

// Each entry's weight is shown as a percent of the total weight: weights 3 and 1 show as 75% and
// 25%.
std::string mixText(const Options& o) {
  double total = 0;
  for (const auto& e : o.Mix) total += e.Weight;
  std::string out;
  for (const auto& e : o.Mix) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}={:.0f}%", OpName(e.Operation), 100 * e.Weight / total);
  }
  return out;
}

// Picks the unit by size: 1500000 ns shows as "1.50ms", and 850 ns rounds to "1us".
std::string latencyText(uint64_t ns) {
  if (ns >= 1000000000) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1000000) return fmt::format("{:.2f}ms", ns / 1e6);
  return fmt::format("{:.0f}us", ns / 1e3);
}

}  // namespace

// Options are validated before anything connects. Each call uses a fresh runner.
Result<Report> Run(const Context& ctx, const Options& o) {
  if (Error err = Validate(o)) return Fail(std::move(err));
  runner r(ctx, o);
  return r.Run();
}

std::string FormatText(const Options& o, const Report& r) {
  std::string out;
  const std::string target =
      o.RawURL.empty() ? fmt::format("{}", fmt::join(o.Servers, ",")) : "raw " + o.RawURL;
  out += fmt::format("target       {}\n", target);
  out += fmt::format(
      "load         {} | {} connections{} | {} B plaintexts | batch {}{}{}\n", mixText(o),
      o.Connections, o.Streams > 0 ? fmt::format(" x {} HTTP/2 streams", o.Streams) : " (HTTP/1.1)",
      o.PlaintextSize, o.Batch, o.Rate > 0 ? fmt::format(" | rate {:.0f}/s", o.Rate) : "",
      o.ViaClient ? " | via client library" : "");
  out += fmt::format("window       {:.2f}s after {:.1f}s warm-up\n", r.Seconds,
                     std::chrono::duration<double>(o.Warmup).count());
  out += fmt::format("requests     {} ({:.0f}/s)\n", r.Requests, r.RequestsPerSec());
  out += fmt::format("operations   {} ({:.0f}/s)\n", r.Ops, r.OpsPerSec());
  out += fmt::format("errors       {}\n", r.Errors);
  for (const auto& e : r.ErrorSamples) out += fmt::format("  {} x {}\n", e.Count, e.Message);
  const auto& h = r.Latency;
  out += fmt::format("latency      p50 {}  p90 {}  p99 {}  p99.9 {}  max {}  mean {}\n",
                     latencyText(h.Percentile(0.5)), latencyText(h.Percentile(0.9)),
                     latencyText(h.Percentile(0.99)), latencyText(h.Percentile(0.999)),
                     latencyText(h.Max()), latencyText(static_cast<uint64_t>(h.Mean())));
  // The schedule lines are printed only when paced, since only then are Queued, Lateness and
  // Service recorded.
  if (o.Rate > 0) {
    out +=
        fmt::format("schedule     waited for a free {} p50 {}  p99 {}  max {}\n",
                    o.Streams > 0 ? "stream" : "connection", latencyText(r.Queued.Percentile(0.5)),
                    latencyText(r.Queued.Percentile(0.99)), latencyText(r.Queued.Max()));
    out += fmt::format(
        "             then sent late by p50 {}  p99 {}  max {}  (the load side's own)\n",
        latencyText(r.Lateness.Percentile(0.5)), latencyText(r.Lateness.Percentile(0.99)),
        latencyText(r.Lateness.Max()));
    out += fmt::format("from send    p50 {}  p99 {}  (latency without the schedule's delay)\n",
                       latencyText(r.Service.Percentile(0.5)),
                       latencyText(r.Service.Percentile(0.99)));
  }
  out += fmt::format("connections  {} opened\n", r.Dials);
  out += fmt::format("load cpu     {:.0f}% of one core\n", 100 * r.LoadCPU);
  // The server line is printed only when server CPU was measured.
  if (r.ServerCPU >= 0) {
    out += fmt::format("server       cpu {:.0f}% of one core, rss peak {:.1f} MiB\n",
                       100 * r.ServerCPU, r.ServerRSSMiB);
  }
  return out;
}

// The same figures as one line of key=value pairs for scripts, with latencies in nanoseconds.
std::string FormatKV(const Options& o, const Report& r) {
  const auto& h = r.Latency;
  return fmt::format(
      "mix={} connections={} size={} batch={} rate={:.0f} seconds={:.3f} requests={} ops={} "
      "errors={} rps={:.1f} ops_per_sec={:.1f} p50_ns={} p90_ns={} p99_ns={} p999_ns={} "
      "max_ns={} late_p99_ns={} sent_p99_ns={} dials={} load_cpu={:.3f} server_cpu={:.3f} "
      "server_rss_mib={:.1f} queued_p99_ns={}\n",
      mixText(o), o.Connections, o.PlaintextSize, o.Batch, o.Rate, r.Seconds, r.Requests, r.Ops,
      r.Errors, r.RequestsPerSec(), r.OpsPerSec(), h.Percentile(0.5), h.Percentile(0.9),
      h.Percentile(0.99), h.Percentile(0.999), h.Max(), r.Lateness.Percentile(0.99),
      r.Service.Percentile(0.99), r.Dials, r.LoadCPU, r.ServerCPU, r.ServerRSSMiB,
      r.Queued.Percentile(0.99));
}

}  // namespace kyrix::load
