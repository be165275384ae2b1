/*
 * Implements Error as a shared, immutable Rep built by make; an empty rep_ means success. kEmpty
 * and kNoCauses let the accessors return references even for success. IsError and Is search the
 * tree of causes: IsError for the first error with a status, Is for a match by status and message.
 */
#include "base/error.h"

#include <ostream>

namespace kyrix {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::make(std::string message, int status, std::vector<Error> causes,
                  std::shared_ptr<const DetailBase> detail) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->status = status;
  rep->causes = std::move(causes);
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

Error Error::New(std::string message) { return make(std::move(message), 0, {}, nullptr); }

Error Error::Status(int status, std::string message) {
  return make(std::move(message), status, {}, nullptr);
}

Error Error::Status(int status, std::string message, Error cause) {
  std::vector<Error> causes;
  // An empty cause is not recorded, so Causes() stays empty.
  if (cause) causes.push_back(std::move(cause));
  return make(std::move(message), status, std::move(causes), nullptr);
}

Error Error::Wrap(Error cause, std::string message) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return make(std::move(message), 0, std::move(causes), nullptr);
}

Error Error::Join(std::vector<Error> causes, std::string message) {
  return make(std::move(message), 0, std::move(causes), nullptr);
}

const std::string& Error::Message() const noexcept { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const noexcept { return rep_ ? rep_->causes : kNoCauses; }

Error Error::Context(std::string_view prefix) const {
  if (!rep_) return {};
  return Wrap(*this, fmt::format("{}: {}", prefix, Message()));
}

// Separately created errors with the same status and text compare equal; an empty error equals
// only another empty one.
bool Error::operator==(const Error& o) const noexcept {
  if (rep_ == o.rep_) return true;
  if (!rep_ || !o.rep_) return false;
  return rep_->status == o.rep_->status && rep_->message == o.rep_->message;
}

// A single-cause chain is followed in a loop, and a joined error is searched depth first with
// causes in order. Example: Wrap(Status(404, "no key"), "kms: x") yields the 404 record.
std::optional<Error> IsError(const Error& err) {
  const Error* e = &err;
  while (*e) {
    if (e->HasStatus()) return *e;
    const auto& causes = e->Causes();
    if (causes.empty()) return std::nullopt;
    if (causes.size() == 1) {
      e = &causes.front();
      continue;
    }
    for (const auto& c : causes) {
      if (auto found = IsError(c)) return found;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty err matches only an empty target.
bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.Message(); }

int StatusOf(const Error& err, int fallback) {
  auto e = IsError(err);
  return e ? e->Code() : fallback;
}

}  // namespace kyrix
