/*
 * Handle sorts patterns into an exact map and a prefix map by whether they end in '/'; Lookup
 * tries the exact map first, then scans every prefix pattern.
 */
#include "api/mux.h"

namespace kyrix::api {

void Mux::Handle(std::string pattern, Route route) {
  if (!pattern.empty() && pattern.back() == '/') {
    prefix_.insert_or_assign(std::move(pattern), std::move(route));
  } else {
    exact_.insert_or_assign(std::move(pattern), std::move(route));
  }
}

const Route* Mux::Lookup(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Route* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, route] : prefix_) {
    // With "/keys/" and "/keys/v1/" both registered, "/keys/v1/x" keeps the longer one.
    if (path.starts_with(pattern) && pattern.size() >= best_len) {
      best = &route;
      best_len = pattern.size();
    }
  }
  return best;
}

void Mux::ServeHTTP(Request& r) const {
  if (const Route* route = Lookup(r.Path)) {
    route->ServeHTTP(r);
  } else {
    NotFound(r);
  }
}

}  // namespace kyrix::api
