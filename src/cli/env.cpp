/*
 * Prints the four environment variables listed in kVars, read with getenv, as sorted NAME='VALUE'
 * lines, as one JSON object, or as the bare values of named variables. The values are first
 * gathered into a sorted map, with --share masking the two key variables, and that map is then
 * narrowed to the names given as arguments.
 */
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/term.h"

namespace kyrix::cli {

namespace {
constexpr const char* kEnvUsage =
    "Usage:\n"
    "    kyrix env [options] [VAR]...\n"
    "\n"
    "Options:\n"
    "    --json                   Print output in JSON format.\n"
    "    --share                  Hide API and HSM keys, for sharing the output.\n"
    "    -h, --help               Print command line options.\n";

// The only variables read; names passed as arguments that are not in this list are dropped.
const char* const kVars[] = {"QUEXA_KMS_API_KEY", "QUEXA_KMS_ENCLAVE", "QUEXA_KMS_HSM_KEY",
                             "QUEXA_KMS_SERVER"};

// JSON text with the characters that are special to HTML escaped, as web-safe encoders do.
std::string escapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}
}  // namespace

void envCmd(const std::string& name, const Args& args) {
  bool json = false, share = false;
  FlagSet flags(name);
  flags.Bool("--json", &json, "Print output in JSON format");
  flags.Bool("--share", &share, "Hide API and HSM keys");
  flags.SetUsage(kEnvUsage);
  if (auto err = flags.Parse(args)) Exit(err);

  std::map<std::string, std::string> env;
  for (const char* var : kVars) {
    const char* v = std::getenv(var);
    std::string value = v ? v : "";
    // Only non-empty values are masked, so an unset key variable still shows as empty.
    if (share && !value.empty() &&
        (std::string_view(var) == "QUEXA_KMS_API_KEY" ||
         std::string_view(var) == "QUEXA_KMS_HSM_KEY")) {
      value = "***";
    }
    env[var] = value;
  }
  const auto& names = flags.Args();
  if (!names.empty()) {
    std::map<std::string, std::string> selected;
    for (const auto& n : names) {
      if (auto it = env.find(n); it != env.end()) selected.insert(*it);
    }
    // Without --json the output is the bare values in argument order; a name given twice prints
    // twice, and an unknown name prints nothing.
    if (!json) {
      std::string out;
      for (const auto& n : names) {
        if (auto it = env.find(n); it != env.end()) out += it->second + "\n";
      }
      Print(stdout, out);
      return;
    }
    // With --json the object holds only the selected names, sorted by key, with duplicate names
    // collapsed.
    env = std::move(selected);
  }
  if (json) {
    std::string text;
    try {
      // nlohmann's dump throws on strings that are not valid UTF-8, which is why this call is
      // wrapped in try.
      text = escapeHTML(nlohmann::json(env).dump(4));
    } catch (const std::exception& e) {
      Exitf("failed to encode env as JSON: {}", e.what());
    }
    Print(stdout, text + "\n");
    return;
  }
  std::string out;
  // Map order makes the lines sorted by variable name.
  for (const auto& [k, v] : env) out += fmt::format("{}='{}'\n", k, v);
  Print(stdout, out);
}

}  // namespace kyrix::cli
