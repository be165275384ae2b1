// Database backup and restore, and profiling, over a Client: the "/v1/db" and
// "/v1/debug/pprof" endpoints of one node.
//
// ReadDB streams a consistent copy of a node's database (GET, administrator only), gzip
// compressed in transit when the node offers it and decompressed here. WriteDB uploads a copy
// to exactly one node (PUT, cluster key only), which replaces its database with it.
//
// Hosts are "host:port", optionally prefixed with "http://" or "https://"; the request always
// goes over HTTPS. Every failure is a host error (client/error.h) naming the node; a server's
// answer other than 200 is wrapped as Error::Status(code, message).
//
// StartProfiling, ProfilingStatus and StopProfiling start, query and end a profiling run on
// exactly the given node (administrator only; no balancing, no retry). StopProfiling returns
// the run's profiles as a tar archive of pprof files.
//
// Thread safety: all functions may run concurrently on one Client; a ReadDBResponse or a
// ProfileResponse belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "client/client.h"
#include "messages/response.h"
#include "net/client.h"
#include "net/gzip.h"

namespace kyrix::client {

// The database copy of ReadDB. Read gives the (decompressed) bytes of the database file and 0
// at its end; reaching the end releases the connection. A copy cut short in transit is a read
// error, never a silent end.
// The streamed reply body of one host (a database copy, a profile archive), decompressed when
// it arrived gzip-encoded. Reaching the end hands the connection back at once.
class HostStream final : public io::Reader {
 public:
  ~HostStream() override;
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Releases the decompressor and the connection; returns the error of closing the connection.
  // Closing again returns the same result.
  Error Close();

 private:
  friend Result<std::unique_ptr<HostStream>> ReadDB(const Context&, Client&, std::string_view);
  friend Result<std::unique_ptr<HostStream>> StopProfiling(const Context&, Client&,
                                                           std::string_view);
  HostStream(std::string host, net::Response resp);

  std::string host_;
  net::Response resp_;
  std::unique_ptr<net::GzipReader> gzip_;
  bool closed_ = false;
  Error closeErr_;
};

using ReadDBResponse = HostStream;

// Downloads the database copy of host, or of a node chosen by the balancer (with failover)
// when host is empty.
Result<std::unique_ptr<ReadDBResponse>> ReadDB(const Context& ctx, Client& c,
                                               std::string_view host);

// Uploads body to host (required) as the node's new database. length is the body's size, sent
// as its declared length; -1 when unknown, then the body goes out chunked. The body is read on
// the calling thread.
Error WriteDB(const Context& ctx, Client& c, std::string_view host, io::Reader& body,
              int64_t length);

// ---- profiling ----

// What StartProfiling asks the node to record.
struct StartProfilingRequest {
  std::string Host{};          // the node: "host:port", optionally with "https://" or "http://"
  bool CPU = true;             // CPU profile
  bool Heap = true;            // heap profiles
  bool RuntimeThread = false;  // runtime-thread profiles
  bool Thread = false;         // OS-thread profiles
  int64_t BlockRate = 0;       // > 0: sample blocking, one event per that many ns blocked
  int64_t MutexFraction = 0;   // > 0: sample lock contention, 1 of that many events
};

// The query of the POST that StartProfiling sends: "?cpu=<bool>&heap=<bool>", then
// "&thread=all|runtime|os" when any thread profile is asked for, then "&block=N" and
// "&mutex=N" for values above 0.
std::string StartProfilingQuery(const StartProfilingRequest& req);

// Starts a profiling run on req.Host.
Error StartProfiling(const Context& ctx, Client& c, const StartProfilingRequest& req);

// The open run of host; a node without one answers 409 "profiling not enabled".
Result<messages::ProfileStatusResponse> ProfilingStatus(const Context& ctx, Client& c,
                                                        std::string_view host);

// The profile archive of StopProfiling: Read gives the bytes of the tar archive (decompressed)
// and 0 at its end; reaching the end releases the connection. An archive cut short in transit
// is a read error.
using ProfileResponse = HostStream;

// Ends the open run of host and returns its profiles.
Result<std::unique_ptr<ProfileResponse>> StopProfiling(const Context& ctx, Client& c,
                                                       std::string_view host);

}  // namespace kyrix::client
