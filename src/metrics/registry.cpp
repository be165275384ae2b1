/*
 * Implements the registry and its text exposition. The New* methods build a Vec or an info family
 * and hand it to add, which checks names and sample-name clashes under the exclusive lock before
 * appending it. WriteText walks the families in order under the shared lock; each Family::Append
 * writes its HELP, TYPE and UNIT lines and then calls the type's appendSamples, which reads each
 * child's atomics. Children sit in a map keyed by the length-prefixed label values built by key,
 * and NegotiateFormat picks the format a scrape is rendered in.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kyrix::metrics {

namespace {

// The type word of the TYPE line; the final return is reached only for a value outside the four
// enumerators.
std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
    case Type::Info:
      return "info";
  }
  return "unknown";
}

// The suffixes a family's samples carry; they make up the names that must not clash.
std::vector<std::string_view> suffixes(Type t) {
  switch (t) {
    case Type::Counter:
      return {"_total", "_created"};
    case Type::Gauge:
      // The empty suffix adds no name in add(), since the bare family name is always listed there.
      return {""};
    case Type::Histogram:
      return {"_bucket", "_count", "_sum", "_created"};
    case Type::Info:
      return {"_info"};
  }
  return {};
}

// Explicit ASCII ranges keep the result independent of the locale and of whether char is signed.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The OpenMetrics name pattern: a letter, '_' or ':' first, then letters, digits, '_' or ':'.
// "http_request_seconds" passes; "1x" and "a-b" fail.
bool validMetricName(std::string_view n) {
  if (n.empty() || !(isAlpha(n[0]) || n[0] == '_' || n[0] == ':')) return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == ':'; });
}

// Like metric names but without ':'; "_a" passes, while "__a" fails on the reserved prefix.
bool validLabelName(std::string_view n) {
  if (n.empty() || !(isAlpha(n[0]) || n[0] == '_')) return false;
  if (n.starts_with("__")) return false;  // reserved for internal use
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '_'; });
}

// Escapes a HELP text or a label value: backslash, double quote and line feed.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// The classic format escapes only backslash and line feed in HELP texts.
void appendHelpClassic(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around list items and
// parameters.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII-only case-insensitive comparison, since media types and parameter names in Accept are
// case-insensitive; differing lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Whether a media range's parameters give it a q of zero (a refusal).
bool refused(std::string_view params) {
  // Walks the ';'-separated parameters; parameters without '=' or not named q are skipped, the
  // first q decides, and a range with no q is accepted (default q=1).
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !equalFold(trim(p.substr(0, eq)), "q")) continue;
    std::string_view q = trim(p.substr(eq + 1));
    // q is "0", "0.", "0.0", ... for a refusal; anything else accepts.
    if (q.empty() || q.front() != '0') return false;
    q.remove_prefix(1);
    if (q.starts_with('.')) q.remove_prefix(1);
    // Example: "0.5" loses its "0" and "." and leaves "5", which is not all zeros, so the range is
    // accepted; "0.000" leaves "000" and is refused.
    return std::all_of(q.begin(), q.end(), [](char c) { return c == '0'; });
  }
  return false;
}

// Integers are written without the ".0" that AppendFloat adds, as counter values and bucket counts
// are whole numbers.
void appendUint(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Info families carry one fixed sample.
class infoFamily final : public detail::Family {
 public:
  // names and values come in equal numbers when built pairwise by NewInfo; labels_ is fixed from
  // here on, so Set reads it without the lock.
  infoFamily(Opts opts, std::vector<std::string> names, std::vector<std::string> values)
      : Family(Type::Info, std::move(opts), std::move(names)), values_(std::move(values)) {}

  Error Set(std::vector<std::string> values) {
    if (values.size() != labels_.size()) {
      return Errorf("metrics: info '{}' has {} labels, not {}", exposed_, labels_.size(),
                    values.size());
    }
    std::lock_guard lock(mu_);
    values_ = std::move(values);
    return {};
  }

 private:
  // Example: family "build" with label "version" and value "1.2" renders as
  // build_info{version="1.2"} 1; the closing brace is added only when there are values, since
  // appendLabels opens none without them.
  void appendSamples(std::string& out) const override {
    std::lock_guard lock(mu_);
    out += exposed_;
    out += "_info";
    appendLabels(out, values_);
    if (!values_.empty()) out += '}';
    out += " 1\n";
  }
  // Guards values_ against SetInfo replacing them while a scrape renders them.
  mutable std::mutex mu_;
  std::vector<std::string> values_;  // mu_
};

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  bool openMetrics = false, classic = false;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = range.find(';');
    std::string_view type = trim(range.substr(0, semi));
    if (refused(semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1))) {
      continue;
    }
    if (equalFold(type, "application/openmetrics-text")) openMetrics = true;
    if (equalFold(type, "text/plain")) classic = true;
  }
  return classic && !openMetrics ? Format::Classic : Format::OpenMetrics;
}

std::string_view ContentType(Format f) {
  return f == Format::Classic ? "text/plain; version=0.0.4; charset=utf-8"
                              : "application/openmetrics-text; version=1.0.0; charset=utf-8";
}

// NaN and infinities are spelled as the exposition tokens instead of fmt's "nan" and "inf". fmt
// writes the shortest text that reads back exactly, which for 1.0 is "1", so ".0" is added; "0.25"
// and "1e-05" already hold '.' or 'e' and stay. The search starts at `start` so earlier text in
// `out` is not counted.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

// ---- Histogram ----

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // Every bucket starts at zero, including the extra one at index bounds.size() that takes values
  // above the last bound.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// lower_bound finds the first bound >= v, so a value equal to a bound lands in that bound's
// bucket, as "le" requires. Example: bounds {0.5, 1}: 0.5 goes to index 0, 0.7 to index 1 and 2 to
// index 2, the "+Inf" bucket.
void Histogram::Observe(double v) noexcept {
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: counts {2, 1, 0, 3} give Cumulative {2, 3, 3, 6}
// and Count 6. Count is the last running total itself, so it can never differ from the "+Inf"
// bucket.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.Bounds = bounds_;
  s.Cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.Cumulative.push_back(total);
  }
  s.Count = total;
  s.Sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// ---- families ----

namespace detail {

Family::Family(Type type, Opts opts, std::vector<std::string> labels)
    : type_(type), opts_(std::move(opts)), labels_(std::move(labels)) {
  // Computed once; Name "http_request_duration" with Unit "seconds" is exposed as
  // "http_request_duration_seconds".
  exposed_ = opts_.Unit.empty() ? opts_.Name : opts_.Name + "_" + opts_.Unit;
}

void Family::Append(std::string& out, Format format) const {
  const bool classic = format == Format::Classic;
  // The classic form declares a family under the name its samples carry: a classic parser
  // types a sample by its own name, so "http_request_total" under "# TYPE http_request
  // counter" would be untyped. It has no info type, so info families are gauges there.
  std::string_view suffix;
  if (classic && type_ == Type::Counter) suffix = "_total";
  if (classic && type_ == Type::Info) suffix = "_info";
  out += "# HELP ";
  out += exposed_;
  out += suffix;
  out += ' ';
  if (classic) {
    appendHelpClassic(out, opts_.Help);
  } else {
    appendEscaped(out, opts_.Help);
  }
  out += "\n# TYPE ";
  out += exposed_;
  out += suffix;
  out += ' ';
  out += classic && type_ == Type::Info ? "gauge" : typeName(type_);
  out += '\n';
  // UNIT lines exist only in OpenMetrics and only for families registered with a unit.
  if (!classic && !opts_.Unit.empty()) {
    out += "# UNIT ";
    out += exposed_;
    out += ' ';
    out += opts_.Unit;
    out += '\n';
  }
  appendSamples(out);
}

// Leaves the label set open so a histogram can add its own "le" before closing it; stops at the
// shorter of the name and value lists.
void Family::appendLabels(std::string& out, const std::vector<std::string>& values) const {
  for (size_t i = 0; i < labels_.size() && i < values.size(); ++i) {
    out += i == 0 ? '{' : ',';
    out += labels_[i];
    out += "=\"";
    appendEscaped(out, values[i]);
    out += '"';
  }
}

// Each value gets a 4-byte big-endian length before it, so {"ab", "c"} and {"a", "bc"} give
// different keys although their concatenations match. On a count mismatch nothing is written.
bool Family::key(std::initializer_list<std::string_view> values, KeyBuffer& out) const {
  if (values.size() != labels_.size()) return false;
  for (std::string_view v : values) {
    uint32_t n = static_cast<uint32_t>(v.size());
    char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(len, len + 4);
    out.append(v.data(), v.data() + v.size());
  }
  return true;
}

}  // namespace detail

template <>
void Vec<Counter>::appendSamples(std::string& out) const {
  // The shared lock keeps With() from inserting children while the map is iterated; the counters
  // themselves are read atomically and may still move.
  std::shared_lock lk(mu_);
  for (const auto& [k, c] : children_) {
    out += exposed_;
    out += "_total";
    appendLabels(out, c.values);
    if (!c.values.empty()) out += '}';
    out += ' ';
    appendUint(out, c.metric->Value());
    out += '\n';
  }
}

template <>
void Vec<Gauge>::appendSamples(std::string& out) const {
  std::shared_lock lk(mu_);
  for (const auto& [k, c] : children_) {
    out += exposed_;
    appendLabels(out, c.values);
    if (!c.values.empty()) out += '}';
    out += ' ';
    AppendFloat(out, c.metric->Value());
    out += '\n';
  }
}

// Each child yields its bucket lines, then _sum and _count. Example: bounds {0.5, 1}, no labels,
// observations 0.3 and 2: x_bucket{le="0.5"} 1, x_bucket{le="1.0"} 1, x_bucket{le="+Inf"} 2, x_sum
// 2.3, x_count 2.
template <>
void Vec<Histogram>::appendSamples(std::string& out) const {
  std::shared_lock lk(mu_);
  for (const auto& [k, c] : children_) {
    // One snapshot per child, so its buckets, sum and count all come from the same read.
    Histogram::Snapshot s = c.metric->Read();
    auto sample = [&](std::string_view suffix) {
      out += exposed_;
      out += suffix;
      appendLabels(out, c.values);
    };
    for (size_t i = 0; i <= s.Bounds.size(); ++i) {
      sample("_bucket");
      // "le" opens the label set when the family has no labels, or joins the open one after the
      // child's values.
      out += c.values.empty() ? "{le=\"" : ",le=\"";
      if (i < s.Bounds.size()) {
        AppendFloat(out, s.Bounds[i]);
      } else {
        out += "+Inf";
      }
      out += "\"} ";
      appendUint(out, s.Cumulative[i]);
      out += '\n';
    }
    sample("_sum");
    if (!c.values.empty()) out += '}';
    out += ' ';
    AppendFloat(out, s.Sum);
    out += '\n';
    sample("_count");
    if (!c.values.empty()) out += '}';
    out += ' ';
    appendUint(out, s.Count);
    out += '\n';
  }
}

// ---- Registry ----

Error Registry::add(std::shared_ptr<detail::Family> f) {
  const std::string& name = f->ExposedName();
  // Names are checked on the exposed name, so the unit is checked with it.
  if (!validMetricName(name)) return Errorf("metrics: invalid metric name '{}'", name);
  const auto& labels = f->LabelNames();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!validLabelName(labels[i])) {
      return Errorf("metrics: invalid label name '{}' of '{}'", labels[i], name);
    }
    // Histogram bucket lines add their own "le" label, which would then appear twice.
    if (f->Kind() == Type::Histogram && labels[i] == "le") {
      return Errorf("metrics: label name 'le' is reserved in histogram '{}'", name);
    }
    // Compares each label with the ones before it, so the second occurrence of a name is reported.
    if (std::find(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i), labels[i]) !=
        labels.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Errorf("metrics: duplicate label name '{}' of '{}'", labels[i], name);
    }
  }

  // A family claims its bare name and every suffixed sample name: counter "http_request" takes
  // "http_request", "http_request_total" and "http_request_created", so a later gauge
  // "http_request_total" is refused.
  std::vector<std::string> names;
  names.push_back(name);  // the family name itself, as named by the metadata lines
  for (std::string_view s : suffixes(f->Kind())) {
    if (!s.empty()) names.push_back(name + std::string(s));
  }
  // Validation above needs no lock; the clash check and the insert share one exclusive lock so two
  // concurrent registrations of the same name cannot both pass.
  std::unique_lock lk(mu_);
  for (const auto& n : names) {
    if (std::find(sampleNames_.begin(), sampleNames_.end(), n) != sampleNames_.end()) {
      return Errorf("metrics: metric family '{}' clashes with a registered one", name);
    }
  }
  sampleNames_.insert(sampleNames_.end(), names.begin(), names.end());
  families_.push_back(std::move(f));
  return {};
}

Result<std::shared_ptr<CounterVec>> Registry::NewCounterVec(Opts opts,
                                                            std::vector<std::string> labels) {
  // The registry keeps its own shared_ptr, so the family stays on the page even after the returned
  // pointer is dropped.
  auto f = std::make_shared<CounterVec>(Type::Counter, std::move(opts), std::move(labels));
  if (Error err = add(f)) return Fail(err);
  return f;
}

Result<std::shared_ptr<GaugeVec>> Registry::NewGaugeVec(Opts opts,
                                                        std::vector<std::string> labels) {
  auto f = std::make_shared<GaugeVec>(Type::Gauge, std::move(opts), std::move(labels));
  if (Error err = add(f)) return Fail(err);
  return f;
}

Result<std::shared_ptr<HistogramVec>> Registry::NewHistogramVec(Opts opts,
                                                                std::vector<double> bounds,
                                                                std::vector<std::string> labels) {
  // The "+Inf" bucket is always added, so bounds must be non-empty, finite and strictly
  // increasing: {1, 1} and {1, inf} are refused before the family is built.
  if (bounds.empty()) return Fail(Errorf("metrics: histogram '{}' has no buckets", opts.Name));
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return Fail(
          Errorf("metrics: bucket bounds of '{}' are not increasing finite numbers", opts.Name));
    }
  }
  auto f = std::make_shared<HistogramVec>(Type::Histogram, std::move(opts), std::move(labels),
                                          std::move(bounds));
  if (Error err = add(f)) return Fail(err);
  return f;
}

Result<std::shared_ptr<Gauge>> Registry::NewGauge(Opts opts) {
  auto vec = NewGaugeVec(std::move(opts), {});
  if (!vec) return Fail(vec.error());
  // With no label names the only child has an empty key; it is created here, so the gauge shows up
  // on the page from registration on.
  auto g = (*vec)->With({});
  if (!g) return Fail(g.error());
  // The gauge shares ownership of its family, which also keeps it on the page.
  return std::shared_ptr<Gauge>(*vec, *g);
}

// Splits the pairs into parallel name and value lists; the names are checked by add like any
// family's.
Error Registry::NewInfo(Opts opts, std::vector<std::pair<std::string, std::string>> labels) {
  std::vector<std::string> names, values;
  for (auto& [n, v] : labels) {
    names.push_back(std::move(n));
    values.push_back(std::move(v));
  }
  return add(std::make_shared<infoFamily>(std::move(opts), std::move(names), std::move(values)));
}

// The shared lock suffices because families_ is only read here; the family's own mutex guards the
// values. The lookup uses the exposed name, and the cast relies on Type::Info families being
// infoFamily objects, as NewInfo creates them.
Error Registry::SetInfo(std::string_view name, std::vector<std::string> values) {
  std::shared_lock lk(mu_);
  for (const auto& f : families_) {
    if (f->Kind() == Type::Info && f->ExposedName() == name) {
      return static_cast<infoFamily&>(*f).Set(std::move(values));
    }
  }
  return Errorf("metrics: no info family '{}'", name);
}

// Appends to `out` without clearing it; the shared lock keeps registrations out while the page is
// rendered.
void Registry::WriteText(std::string& out, Format format) const {
  std::shared_lock lk(mu_);
  for (const auto& f : families_) f->Append(out, format);
  if (format == Format::OpenMetrics) out += "# EOF\n";
}

std::string Registry::Text(Format format) const {
  std::string out;
  WriteText(out, format);
  return out;
}

}  // namespace kyrix::metrics
