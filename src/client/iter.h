// Listings: one Page per listing request, and Iter, which walks a listing page by page.
//
// An Iter fetches a page only when its buffered items are used up, and ends with EndOfList()
// right after the last item of the last page. A failed fetch ends the walk for good: every later
// Next and SeekTo returns the same failure without a request.
//
// Page and Iter are plain values; an Iter belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "messages/request.h"

namespace kyrix::client {

template <class T>
struct Page {
  std::vector<T> Items;    // in server order
  std::string ContinueAt;  // start of the next page; empty when the listing is complete
};

// The end-of-list marker returned by Iter once every item was handed out. Compare with Is().
const Error& EndOfList();

template <class T>
class Iter {
 public:
  using NextFunc = std::function<Result<Page<T>>(const Context&, const messages::ListRequest&)>;

  Iter() = default;
  // Walks the listing that req describes (enclave, prefix, continue-at and limit) with next,
  // for example a client's ListKeys.
  Iter(NextFunc next, const messages::ListRequest& req)
      : NextFn(std::move(next)),
        enclave_(req.Enclave),
        prefix_(req.Prefix),
        continueAt_(req.ContinueAt),
        limit_(req.Limit) {}

  NextFunc NextFn;

  // The next item, EndOfList(), or the failure that ended the walk.
  Result<T> Next(const Context& ctx) {
    if (pos_ < items_.size()) return take();
    if (err_) return Fail(err_);
    messages::ListRequest req;
    req.Enclave = enclave_;
    req.Prefix = prefix_;
    req.ContinueAt = continueAt_;
    req.Limit = limit_;
    auto page = NextFn(ctx, req);
    if (!page) {
      err_ = page.error();
      items_.clear();
      pos_ = 0;
      return Fail(err_);
    }
    items_ = std::move(page->Items);
    pos_ = 0;
    continueAt_ = std::move(page->ContinueAt);
    if (items_.empty()) {
      err_ = EndOfList();
      return Fail(err_);
    }
    if (continueAt_.empty()) err_ = EndOfList();
    return take();
  }

  // Restarts the walk at the listing req describes and returns its first item; a failure of the
  // walk so far is returned instead.
  Result<T> SeekTo(const Context& ctx, const messages::ListRequest& req) {
    if (err_ && !Is(err_, EndOfList())) return Fail(err_);
    enclave_ = req.Enclave;
    prefix_ = req.Prefix;
    continueAt_ = req.ContinueAt;
    limit_ = req.Limit;
    items_.clear();
    pos_ = 0;
    err_ = {};
    return Next(ctx);
  }

 private:
  T take() {
    T v = std::move(items_[pos_++]);
    if (pos_ == items_.size()) {
      items_.clear();
      pos_ = 0;
    }
    return v;
  }

  std::vector<T> items_;
  size_t pos_ = 0;
  std::string enclave_;
  std::string prefix_;
  std::string continueAt_;
  int64_t limit_ = 0;
  Error err_;
};

}  // namespace kyrix::client
