// kyrix client library: walking a listing of enclaves, keys, policies or identities.
//
// A Listing fetches one page from the cluster when its buffered items are used up, so a walk
// costs one request per page and stops costing anything when the caller stops. It ends after
// the last item of the last page:
//
//   kyrix::Listing<kyrix::KeyInfo> keys = client.ListKeys("payments");
//   kyrix::KeyInfo key;
//   while (keys.Next(key)) { ... }
//   if (!keys.status().ok()) { ... the walk failed ... }
//
// Errors: a failed page fetch ends the walk for good; Next returns false from then on and
// status() holds the failure. A walk that ran to its end has an OK status.
//
// Ownership and threads: a Listing shares the connections of the Client that made it and may
// outlive that Client object. One Listing belongs to one thread at a time; separate Listings
// may be walked concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kyrix/status.h"

namespace kyrix {

// What to list.
struct ListOptions {
  // Only names (or identities) that begin with this text.
  std::string prefix;
  // Items per request; 0 leaves the page size to the server.
  std::int64_t page_size = 0;
};

namespace detail {

// Where a Listing gets its pages; made by the library.
template <class T>
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Fetches the page that begins at continue_at ("" for the first) into items and sets
  // next_continue_at to where the following page begins ("" when this page is the last).
  virtual Status Fetch(const std::string& continue_at, std::vector<T>& items,
                       std::string& next_continue_at) = 0;
};

}  // namespace detail

template <class T>
class Listing {
 public:
  // An empty listing.
  Listing() = default;
  explicit Listing(std::shared_ptr<detail::PageSource<T>> source) : source_(std::move(source)) {}

  // Moves the next item into item and returns true; false once the listing is exhausted or a
  // page could not be fetched (see status()).
  bool Next(T& item) {
    while (pos_ == items_.size()) {
      if (done_ || !source_ || !status_.ok()) return false;
      items_.clear();
      pos_ = 0;
      std::string next;
      status_ = source_->Fetch(continue_at_, items_, next);
      if (!status_.ok()) {
        items_.clear();
        return false;
      }
      continue_at_ = std::move(next);
      if (items_.empty() || continue_at_.empty()) done_ = true;
      if (items_.empty()) return false;
    }
    item = std::move(items_[pos_++]);
    return true;
  }

  // OK while the walk goes well and after it ended normally; the failure that ended it
  // otherwise.
  const Status& status() const noexcept { return status_; }

 private:
  std::shared_ptr<detail::PageSource<T>> source_;
  std::vector<T> items_;
  std::size_t pos_ = 0;
  std::string continue_at_;
  bool done_ = false;
  Status status_;
};

}  // namespace kyrix
