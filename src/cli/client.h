// What the tool's client commands share: building the client from hosts, API key and the trust
// of the tool's directory; the interrupt context; JSON output; and the text forms of durations,
// sizes and dates used by tables and status blocks.
//
// The tool is single-threaded: these helpers are meant for the command's own thread, except the
// interrupt context, which any thread may read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/flags.h"
#include "cli/term.h"
#include "client/iter.h"
#include "messages/request.h"
#include "messages/wire.h"

namespace google::protobuf {
class Message;
}

namespace kyrix::client {
class Client;
}

namespace kyrix::cli {

// Checks the number of positional arguments after Parse: fewer than min prints the usage text to
// standard error and ends with status 2; more than max ends with "too many arguments".
void CheckArgs(const FlagSet& f, size_t min, size_t max);

struct ClientOptions {
  std::vector<std::string> Hosts;  // empty: QUEXA_KMS_SERVER, else 127.0.0.1:7373
  bool Insecure = false;           // no verification of the servers' certificates
  std::string APIKey;              // empty: QUEXA_KMS_API_KEY
};

// The client of a command; ends the process with an error message when it cannot be built.
std::shared_ptr<client::Client> NewClient(const ClientOptions& opts);

// The options the client commands share, declared once: -k/--insecure always, and -a/--api-key
// (default $QUEXA_KMS_API_KEY), -e/--enclave (default $QUEXA_KMS_ENCLAVE) and --json where the
// command takes them. The command declares its own options on the set before parsing; usage is
// the command's help text, printed as it is by -h/--help.
class ClientFlags : public FlagSet {
 public:
  enum Shared : unsigned {
    kInsecureOnly = 0,
    kAPIKey = 1u << 0,
    kEnclave = 1u << 1,
    kJSON = 1u << 2,
  };

  ClientFlags(std::string name, std::string usage, unsigned shared);

  // Parses args; ends the process on an option error.
  void ParseOrExit(const std::vector<std::string>& args);
  // The same, then checks the number of positional arguments as CheckArgs does.
  void ParseOrExit(const std::vector<std::string>& args, size_t minArgs, size_t maxArgs);
  // The client for Options; ends the process when it cannot be built.
  std::shared_ptr<client::Client> NewClient() const { return cli::NewClient(Options); }

  ClientOptions Options;
  std::string Enclave;
  bool JSON = false;
};

// A context cancelled when the process receives SIGINT. The first call blocks SIGINT for the
// calling thread (and so for every thread created afterwards) and starts the thread that waits
// for it; NewClient makes that call before the client starts any thread. A second SIGINT ends
// the process at once with status 2.
Context InterruptContext();
// Whether a failed operation failed because the user interrupted it.
bool Interrupted(const Error& err);
// Ends the process with status 2 and no message when err came from an interrupt, else with err.
[[noreturn]] void ExitRequestError(const Error& err);
// The same, but any other failure is told as "<what>: <err>".
[[noreturn]] void ExitRequestError(const Error& err, std::string_view what);

// Prints msg in the proto3 JSON mapping (declared JSON names, default values left out): indented
// by four blanks when styles are on, otherwise on one line; then `end`. Conversion, encoding and
// short writes are returned. The printed text is wiped from memory afterwards.
Error FprintJSONMessage(std::FILE* w, const google::protobuf::Message& msg, std::string_view end);

// The same for an in-memory message type (one with Proto and MarshalPB).
template <class T>
Error FprintJSON(std::FILE* w, const T& value, std::string_view end = "") {
  typename T::Proto msg;
  Error err = value.MarshalPB(msg);
  if (!err) err = FprintJSONMessage(w, msg, end);
  if constexpr (requires { T::CleansePB(msg); }) T::CleansePB(msg);
  return err;
}

// Re-indents compact JSON text: one member or element per line, each level indented by
// `indent`; empty objects and arrays stay "{}" and "[]".
std::string IndentJSON(std::string_view compact, std::string_view indent);

// Duration text: 72h3m0.5s, 1m0s, 3.5s, 150ms, 1.5µs, 0s.
std::string DurationText(std::chrono::nanoseconds d);
// Memory size text in the largest binary unit reached, two decimals: 1.50GiB, 512.00B, 0B.
std::string MemorySizeText(uint64_t bytes);
// Date column of tables in the local time zone: "05 Mar 14:02" for this year, "05 Mar 2023 " for
// earlier years; with dayWithoutZero, "5 Mar 14:02" and "5 Mar 2023 ".
std::string DateColumn(messages::Time t, bool dayWithoutZero = false);
// "2024-03-05 14:02:33" in the local time zone.
std::string StatusDate(messages::Time t);
// "2024-03-05 14:02:33 UTC".
std::string StatusDateUTC(messages::Time t);

bool ValidUTF8(std::span<const uint8_t> data);

// The whole content of a file; failures are path errors ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

// Writes table rows to standard output in chunks of 100, the heading just before the first row
// (so an empty listing prints nothing).
class TableWriter {
 public:
  explicit TableWriter(std::string heading) : heading_(std::move(heading)) {}
  ~TableWriter() { Flush(); }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void Row(std::string_view row);
  void Flush();

 private:
  static constexpr int kChunk = 100;
  std::string heading_;
  std::string pending_;
  int rows_ = 0;
  bool started_ = false;
};

// Prints the results of a status command: with json, each in JSON, one line end between them;
// otherwise each as text(result), a blank line between them. Ends the process on a failed write.
template <class T, class Text>
void PrintStatus(bool json, const std::vector<T>& results, Text text) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (json) {
      if (Error err = FprintJSON(stdout, results[i], i + 1 < results.size() ? "\n" : "")) Exit(err);
    } else {
      Print(stdout, (i > 0 ? "\n" : "") + text(results[i]));
    }
  }
}

// The body of the listing commands: lists the items whose names begin with the optional PREFIX
// argument, within flags.Enclave, one row per item under the underlined column titles; ends the
// process on any error but the end of the list.
template <class T, class Format>
void PrintListing(const ClientFlags& flags, std::initializer_list<std::string_view> columns,
                  Result<client::Page<T>> (client::Client::*list)(const Context&,
                                                                  const messages::ListRequest&),
                  Format format) {
  auto c = flags.NewClient();
  messages::ListRequest req;
  req.Enclave = flags.Enclave;
  if (!flags.Args().empty()) req.Prefix = flags.Args().front();
  std::string heading;
  for (std::string_view title : columns) {
    if (!heading.empty()) heading += ' ';
    heading += Styled(Style::Underline, title);
  }
  TableWriter table(heading + "\n");
  client::Iter<T> iter([&c, list](const Context& ctx,
                                  const messages::ListRequest& r) { return ((*c).*list)(ctx, r); },
                       req);
  const Context ctx = InterruptContext();
  for (auto item = iter.SeekTo(ctx, req);; item = iter.Next(ctx)) {
    if (!item) {
      if (Is(item.error(), client::EndOfList())) return;
      Exit(item.error());
    }
    table.Row(format(*item));
  }
}

}  // namespace kyrix::cli
