// Database backup and restore over a Client: the "/v1/db" endpoint of one node.
//
// ReadDB streams a consistent copy of a node's database (GET, administrator only), gzip
// compressed in transit when the node offers it and decompressed here. WriteDB uploads a copy
// to exactly one node (PUT, cluster key only), which replaces its database with it.
//
// Hosts are "host:port", optionally prefixed with "http://" or "https://"; the request always
// goes over HTTPS. Every failure is a host error (client/error.h) naming the node; a server's
// answer other than 200 is wrapped as Error::Status(code, message).
//
// Thread safety: both functions may run concurrently on one Client; a ReadDBResponse belongs
// to one thread.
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
#include "net/client.h"
#include "net/gzip.h"

namespace kyrix::client {

// The database copy of ReadDB. Read gives the (decompressed) bytes of the database file and 0
// at its end; reaching the end releases the connection. A copy cut short in transit is a read
// error, never a silent end.
class ReadDBResponse final : public io::Reader {
 public:
  ~ReadDBResponse() override;
  ReadDBResponse(const ReadDBResponse&) = delete;
  ReadDBResponse& operator=(const ReadDBResponse&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Releases the decompressor and the connection; returns the error of closing the connection.
  // Closing again returns the same result.
  Error Close();

 private:
  friend Result<std::unique_ptr<ReadDBResponse>> ReadDB(const Context&, Client&, std::string_view);
  ReadDBResponse(std::string host, net::Response resp);

  std::string host_;
  net::Response resp_;
  std::unique_ptr<net::GzipReader> gzip_;
  bool closed_ = false;
  Error closeErr_;
};

// Downloads the database copy of host, or of a node chosen by the balancer (with failover)
// when host is empty.
Result<std::unique_ptr<ReadDBResponse>> ReadDB(const Context& ctx, Client& c,
                                               std::string_view host);

// Uploads body to host (required) as the node's new database. length is the body's size, sent
// as its declared length; -1 when unknown, then the body goes out chunked. The body is read on
// the calling thread.
Error WriteDB(const Context& ctx, Client& c, std::string_view host, io::Reader& body,
              int64_t length);

}  // namespace kyrix::client
