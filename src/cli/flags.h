// FlagSet: one command's options. Long options "--name value" / "--name=value", short ones
// "-x value", combined boolean short options, options and arguments interleaved, "--" ends the
// options, repeatable list options taking comma-separated values. Errors are returned; -h/--help
// prints the usage text to standard error and ends the process with status 2.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kyrix::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // names: "-k,--insecure" or "--json"; the target's current value is the default.
  void Bool(const std::string& names, bool* target, const std::string& usage);
  void String(const std::string& names, std::string* target, const std::string& usage);
  void StringList(const std::string& names, std::vector<std::string>* target,
                  const std::string& usage);
  void Int(const std::string& names, int64_t* target, const std::string& usage);
  // Durations in the usual text form (500ms, 1m30s, 2h).
  void Duration(const std::string& names, std::chrono::nanoseconds* target,
                const std::string& usage);
  // Text printed to standard error by -h / --help.
  void SetUsage(std::string usage);
  const std::string& Usage() const;

  Error Parse(const std::vector<std::string>& args);
  // Positional arguments after Parse.
  const std::vector<std::string>& Args() const;
  // Whether the option (any of its names, e.g. "--json") was given.
  bool Changed(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses Go-style duration text ("1h2m3.5s", "500ms", "-1s").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kyrix::cli
