// A small OpenMetrics registry and its text exposition.
//
// A Registry holds metric families in registration order. Each family has a name, a help text,
// an optional unit (the family is then exposed as name + "_" + unit) and label names; its
// samples are kept per combination of label values ("child"), created on first use and kept
// for the life of the registry. WriteText renders the whole registry in the OpenMetrics 1.0
// text format:
//
//   # HELP http_request HTTP requests received.
//   # TYPE http_request counter
//   http_request_total{api="/v1/kms/",status="200"} 2
//   ...
//   # EOF
//
// Families are rendered in registration order and children sorted by their label values, so
// the page is deterministic. Registration fails for invalid or clashing names.
//
// Thread safety: everything is safe for concurrent use. Counter, Gauge and Histogram updates
// are lock-free; With() takes a shared lock to find an existing child. A histogram read while
// it is being updated may show a sum that lags its counts by the updates in flight; its "+Inf"
// bucket always equals its count. Children returned by With() live as long as their family.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace kyrix::metrics {

enum class Type { Counter, Gauge, Histogram, Info };

// The exposition formats of a registry. OpenMetrics is the default. Classic is the older
// Prometheus text format (version 0.0.4) for scrapers that know only that one: no UNIT lines,
// no "# EOF", counters and info families declared under their sample names, and info families
// declared as gauges, since that format has no info type.
enum class Format { OpenMetrics, Classic };

// The format an HTTP Accept header asks for: Classic only when it accepts "text/plain" and not
// "application/openmetrics-text" (media ranges with q=0 are refused ones); OpenMetrics
// otherwise, also for an empty header and "*/*".
Format NegotiateFormat(std::string_view accept);
// The Content-Type of a page in the format.
std::string_view ContentType(Format f);

struct Opts {
  std::string Name;
  std::string Help;
  std::string Unit;  // optional
};

// A monotonically increasing count, exposed with the "_total" suffix.
class Counter {
 public:
  void Inc() noexcept { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted in buckets with fixed upper bounds (a value v falls into the first
// bucket whose bound is >= v; the implicit "+Inf" bucket takes the rest).
class Histogram {
 public:
  // `bounds` must be strictly increasing and finite (checked by the registry).
  explicit Histogram(std::span<const double> bounds);

  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<double> Bounds;
    std::vector<uint64_t> Cumulative;  // one per bound, then the "+Inf" bucket
    double Sum = 0;
    uint64_t Count = 0;  // equals Cumulative.back()
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

namespace detail {

// The type-independent part of a family, as seen by the registry.
class Family {
 public:
  Family(Type type, Opts opts, std::vector<std::string> labels);
  virtual ~Family() = default;

  Type Kind() const noexcept { return type_; }
  // The exposed name: Name, or Name + "_" + Unit.
  const std::string& ExposedName() const noexcept { return exposed_; }
  const std::vector<std::string>& LabelNames() const noexcept { return labels_; }

  // Appends the family's HELP/TYPE/UNIT lines and its samples.
  void Append(std::string& out, Format format = Format::OpenMetrics) const;

 protected:
  // Appends the sample lines.
  virtual void appendSamples(std::string& out) const = 0;

  // `{a="x",b="y"` for the label values (without closing brace); empty when no labels.
  void appendLabels(std::string& out, const std::vector<std::string>& values) const;

  // Map keys of children, built on the stack for the common short label values.
  using KeyBuffer = fmt::basic_memory_buffer<char, 128>;
  // The map key of a combination of label values (length-prefixed, unambiguous); false when
  // the number of values does not match the label names.
  bool key(std::initializer_list<std::string_view> values, KeyBuffer& out) const;

  Type type_;
  Opts opts_;
  std::vector<std::string> labels_;
  std::string exposed_;
};

}  // namespace detail

// A family of metrics of type M, one per combination of label values.
template <class M>
class Vec final : public detail::Family {
 public:
  Vec(Type type, Opts opts, std::vector<std::string> labels, std::vector<double> bounds = {})
      : Family(type, std::move(opts), std::move(labels)), bounds_(std::move(bounds)) {}

  // The child for `values`, one per label name in order; created on first use. Fails when the
  // number of values does not match the label names.
  Result<M*> With(std::initializer_list<std::string_view> values);

 private:
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
  };
  void appendSamples(std::string& out) const override;
  std::unique_ptr<M> make() const;

  std::vector<double> bounds_;  // histograms only
  mutable std::shared_mutex mu_;
  std::map<std::string, Child, std::less<>> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<std::shared_ptr<CounterVec>> NewCounterVec(Opts opts, std::vector<std::string> labels);
  Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Opts opts, std::vector<std::string> labels);
  // `bounds`: strictly increasing finite upper bounds; "le" is not allowed as a label name.
  Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Opts opts, std::vector<double> bounds,
                                                        std::vector<std::string> labels);
  // An unlabelled gauge (a GaugeVec without labels, kept alive by the returned pointer).
  Result<std::shared_ptr<Gauge>> NewGauge(Opts opts);
  // An info family with its one sample (value 1) carrying `labels` (name, value) in order.
  Error NewInfo(Opts opts, std::vector<std::pair<std::string, std::string>> labels);
  // Replaces the label values of the info family registered as `name` (one value per label, in
  // the order of registration), for information that changes while the process runs.
  Error SetInfo(std::string_view name, std::vector<std::string> values);

  // The registry in the OpenMetrics text format, ending with "# EOF\n", or in the classic one.
  void WriteText(std::string& out, Format format = Format::OpenMetrics) const;
  std::string Text(Format format = Format::OpenMetrics) const;

 private:
  // Checks names against the OpenMetrics rules and the families registered so far, and adds f.
  Error add(std::shared_ptr<detail::Family> f);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<detail::Family>> families_;
  std::vector<std::string> sampleNames_;  // every sample name in use, to refuse clashes
};

// Number formatting of the exposition: the shortest text that reads back as the same double,
// with ".0" added to integral values ("1.0", "0.25", "1e-05", "+Inf", "-Inf", "NaN").
void AppendFloat(std::string& out, double v);

// ---- template implementation ----

template <>
void Vec<Counter>::appendSamples(std::string& out) const;
template <>
void Vec<Gauge>::appendSamples(std::string& out) const;
template <>
void Vec<Histogram>::appendSamples(std::string& out) const;

template <class M>
Result<M*> Vec<M>::With(std::initializer_list<std::string_view> values) {
  KeyBuffer buf;
  if (!key(values, buf)) {
    return Fail(Errorf("metrics: '{}' takes {} label values, not {}", exposed_, labels_.size(),
                       values.size()));
  }
  std::string_view k(buf.data(), buf.size());
  {
    std::shared_lock lk(mu_);
    if (auto it = children_.find(k); it != children_.end()) return it->second.metric.get();
  }
  std::unique_lock lk(mu_);
  auto [it, inserted] = children_.try_emplace(std::string(k));
  if (inserted) {
    it->second.values.assign(values.begin(), values.end());
    it->second.metric = make();
  }
  return it->second.metric.get();
}

template <class M>
std::unique_ptr<M> Vec<M>::make() const {
  if constexpr (std::is_same_v<M, Histogram>) {
    return std::make_unique<Histogram>(bounds_);
  } else {
    return std::make_unique<M>();
  }
}

}  // namespace kyrix::metrics
