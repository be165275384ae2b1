/*
 * Builds FlagSet on a CLI11 App held behind an Impl pointer; each registration method binds an
 * option straight to the caller's variable, so that variable holds the default and must outlive
 * Parse. Parse handles -h/--help itself, lets CLI11 fill the targets and the positional list, and
 * only then converts the text of every duration option with ParseDuration.
 */
#include "cli/flags.h"

#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "cli/term.h"

namespace kyrix::cli {

struct FlagSet::Impl {
  CLI::App app;
  std::string usage;
  std::vector<std::string> args;
  // One duration option: CLI11 writes the raw text into *text during parsing, and Parse converts
  // it into *target afterwards. The text sits behind a unique_ptr so its address stays fixed while
  // durations grows, because the option keeps a reference to that string.
  struct DurationFlag {
    std::string names;
    std::unique_ptr<std::string> text;
    std::chrono::nanoseconds* target;
  };
  std::vector<DurationFlag> durations;

  explicit Impl(std::string name) : app("", std::move(name)) {
    app.set_help_flag();  // -h/--help are handled by Parse, with our own usage text
    // Unknown options make parsing fail instead of being left over; with
    // positionals_at_end(false), options may still follow a positional word.
    app.allow_extras(false);
    app.positionals_at_end(false);
    // Every positional word lands in args, in order, and Args() returns that list.
    app.add_option("args", args);
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {}
FlagSet::~FlagSet() = default;

void FlagSet::Bool(const std::string& names, bool* target, const std::string& usage) {
  // add_flag binds *target by reference, so the pointer must stay valid until Parse ends.
  impl_->app.add_flag(names, *target, usage);
}

void FlagSet::String(const std::string& names, std::string* target, const std::string& usage) {
  impl_->app.add_option(names, *target, usage)->expected(1);
}

void FlagSet::StringList(const std::string& names, std::vector<std::string>* target,
                         const std::string& usage) {
  // Example: --tag a:1,b:2 --tag c:3 yields {"a:1", "b:2", "c:3"}. The comma splits one value, and
  // TakeAll keeps the values of every use.
  impl_->app.add_option(names, *target, usage)
      ->expected(1)
      ->allow_extra_args(false)  // one value per use; later words stay positional
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void FlagSet::Int(const std::string& names, int64_t* target, const std::string& usage) {
  impl_->app.add_option(names, *target, usage)->expected(1);
}

void FlagSet::Duration(const std::string& names, std::chrono::nanoseconds* target,
                       const std::string& usage) {
  auto text = std::make_unique<std::string>();
  // An empty text after parsing means the flag was not given, and Parse then leaves the target at
  // its default.
  impl_->app.add_option(names, *text, usage)->expected(1);
  impl_->durations.push_back({names, std::move(text), target});
}

void FlagSet::SetUsage(std::string usage) { impl_->usage = std::move(usage); }
const std::string& FlagSet::Usage() const { return impl_->usage; }

Error FlagSet::Parse(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // The help scan stops at "--", so a "-h" after it is left to CLI11 as a positional word.
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      Print(stderr, impl_->usage);
      std::exit(2);
    }
  }
  // CLI11's vector overload of parse takes its arguments from the back, so it expects them in
  // reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    impl_->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return Error::New(e.what());
  }
  // Conversion runs only after a successful parse, in registration order. A bad text returns, for
  // example, invalid value "5x" for flag --wait: time: unknown unit "x" in duration "5x".
  for (const auto& d : impl_->durations) {
    if (d.text->empty()) continue;
    auto v = ParseDuration(*d.text);
    if (!v) return Errorf("invalid value \"{}\" for flag {}: {}", *d.text, d.names, v.error());
    *d.target = *v;
  }
  return {};
}

const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

bool FlagSet::Changed(const std::string& name) const {
  // An unknown name yields a null option and therefore false, not an exception.
  const CLI::Option* o = impl_->app.get_option_no_throw(name);
  return o && o->count() > 0;
}

// Example: "1h2m3.5s" sums 3600e9 + 120e9 + 3.5e9 = 3723.5e9 ns; "-1.5s" gives -1500000000 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "+0" and "-0" are the only values accepted without a unit. "5" fails with the
  // missing-unit error, and an empty text or a lone sign fails as invalid.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return invalid();
    double value = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit is the whole run of bytes up to the next digit or dot, so the multi-byte "µs" is
    // read as one unit and matched against the table.
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    bool found = false;
    for (const auto& [name, scale] : units) {
      if (unit == name) {
        total += value * scale;
        found = true;
        break;
      }
    }
    if (!found) {
      if (unit.empty()) return Fail(Errorf("time: missing unit in duration \"{}\"", text));
      return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
  }
  // Totals above 9.2e18 ns, just under the int64_t limit of about 9.22e18, are refused for either
  // sign, because the sign is applied only afterwards. llround rounds any fraction to the nearest
  // nanosecond.
  if (total > 9.2e18) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(neg ? -total : total)));
}

}  // namespace kyrix::cli
