/*
 * Builds path errors whose message joins op, path and reason and whose detail is the PathError. It
 * also searches an error and its causes, depth first, for that detail.
 */
#include "base/path_error.h"

#include <cerrno>
#include <system_error>

namespace kyrix {

namespace {

Error makePathError(PathError pe) {
  std::string msg = fmt::format("{} {}: {}", pe.Op, pe.Path, pe.Text);
  return Error::WithDetail(std::move(msg), std::move(pe));
}

}  // namespace

Error MakePathError(std::string op, std::string path, int errnum) {
  // The reason text is the generic category's message for errnum.
  std::string text = std::generic_category().message(errnum);
  return makePathError(PathError{std::move(op), std::move(path), errnum, std::move(text)});
}

Error MakePathError(std::string op, std::string path, std::string text) {
  return makePathError(PathError{std::move(op), std::move(path), 0, std::move(text)});
}

const PathError* AsPathError(const Error& err) {
  if (!err) return nullptr;
  if (const auto* pe = err.Detail<PathError>()) return pe;
  // Causes are searched depth first, in order, and the first match wins.
  for (const auto& c : err.Causes()) {
    if (const auto* pe = AsPathError(c)) return pe;
  }
  return nullptr;
}

bool IsNotExist(const Error& err) {
  const auto* pe = AsPathError(err);
  // A PathError with Errno 0, made by the text overload, never counts as not-existing.
  return pe && pe->Errno == ENOENT;
}

}  // namespace kyrix
