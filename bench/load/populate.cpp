/*
 * Brings a server up to target counts of key versions, keys and enclaves, and times a full walk of
 * an enclave's keys. Populate checks the options, makes sure the enclave exists, and then runs its
 * phases in a fixed order: versions, keys, enclaves. Each phase first works out what is already
 * there, from the key's status or from a listing. It then hands the missing item indices to
 * WriteAll, whose worker threads claim indices from a shared atomic counter and all stop after the
 * first failed write. runPhase copies WriteAll's running and final counts into the phase's
 * PhaseReport.
 */
#include "load/populate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/key_ring.h"
#include "iam/validate.h"

namespace kyrix::load {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Only HTTP 409 counts as a conflict; StatusOf is given 0 as its fallback.
bool isConflict(const Error& err) { return StatusOf(err, 0) == 409; }

// The names with prefix that a listing walk yields, through next (a client's list operation).
template <class T>
Result<std::unordered_set<std::string>> listNames(const Context& ctx,
                                                  typename client::Iter<T>::NextFunc next,
                                                  std::string_view enclave,
                                                  std::string_view prefix) {
  // Walks pages until EndOfList, which is the normal end; any other error aborts the walk. A set
  // is returned so that missingItems can test each generated name in constant time.
  messages::ListRequest req;
  req.Enclave = std::string(enclave);
  req.Prefix = std::string(prefix);
  client::Iter<T> it(std::move(next), req);
  std::unordered_set<std::string> names;
  for (;;) {
    auto item = it.Next(ctx);
    if (!item) {
      if (Is(item.error(), client::EndOfList())) return names;
      return Fail(item.error());
    }
    names.insert(std::move(item->Name));
  }
}

// The indices below n whose names are missing from present; `found` counts those present.
std::vector<uint64_t> missingItems(std::string_view prefix, uint64_t n,
                                   const std::unordered_set<std::string>& present,
                                   uint64_t& found) {
  // For example, prefix "k", n = 3 and present {"k000000", "k000002", "x"} give {1} and found = 2.
  // Names outside the generated range are not counted.
  std::vector<uint64_t> out;
  found = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (present.contains(ItemName(prefix, i))) {
      ++found;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// Runs one phase over items and fills the rest of r from what WriteAll reports.
Error runPhase(const Context& ctx, const PopulateOptions& o, PhaseReport& r,
               std::span<const uint64_t> items, const WriteFunc& write,
               const PopulateProgress& progress) {
  // Shared by progress and completion, so the report holds partial counts during the phase.
  // r.Present is set by the caller and left alone here.
  auto fill = [&r](const WriteStats& s) {
    r.Written = s.Written;
    r.Conflicts = s.Exists;
    r.Seconds = s.Seconds;
  };
  auto stats =
      WriteAll(ctx, items, o.Connections, write, o.ProgressEvery, [&](const WriteStats& s) {
        fill(s);
        if (progress) progress(r);
      });
  if (!stats) {
    // r.Written is current here because WriteAll makes a last progress call before it returns an
    // error.
    return Wrapf(stats.error(), "{}: failed after {} of {} written: {}", r.What, r.Written,
                 items.size(), stats.error().Message());
  }
  fill(*stats);
  return {};
}

}  // namespace

std::string ItemName(std::string_view prefix, uint64_t i) {
  // Pads the index to six digits: ("k", 42) gives "k000042". Indices of 1000000 and above get more
  // digits.
  return fmt::format("{}{:06}", prefix, i);
}

Error ValidatePopulate(const PopulateOptions& o) {
  if (o.Connections == 0) return Error::New("at least one connection is needed");
  // The enclave name matters only when keys or versions go into it.
  if (o.Keys > 0 || o.Versions > 0) {
    if (!iam::validName(o.Enclave)) return Errorf("invalid enclave name '{}'", o.Enclave);
  }
  if (o.Versions > 0 && !iam::validName(o.Key)) return Errorf("invalid key name '{}'", o.Key);
  if (o.Versions > crypto::SecretKeyRing::kMaxVersions) {
    return Errorf("a key holds at most {} versions", crypto::SecretKeyRing::kMaxVersions);
  }
  if (o.Keys > 0 || o.Enclaves > 0) {
    // Only the first and the last generated names are checked, because the names differ only in
    // their digits. For example, 1000 keys with 5 enclaves check PREFIX000000 and PREFIX000999.
    const uint64_t last = std::max(o.Keys, o.Enclaves) - 1;
    if (!iam::validName(ItemName(o.Prefix, 0)) || !iam::validName(ItemName(o.Prefix, last))) {
      return Errorf("prefix '{}' does not make valid names (letters, digits, '-', '_', ':')",
                    o.Prefix);
    }
  }
  return {};
}

Result<WriteStats> WriteAll(const Context& ctx, std::span<const uint64_t> items, size_t workers,
                            const WriteFunc& write, std::chrono::nanoseconds every,
                            const std::function<void(const WriteStats&)>& progress) {
  if (workers == 0) return Fail(Error::New("at least one writer is needed"));
  // Never more threads than items, and at least one: 16 workers for 3 items start 3 threads, and
  // an empty span starts one thread that exits at once.
  workers = std::min(workers, std::max<size_t>(items.size(), 1));

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0}, exists{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t running = workers;
  Error firstErr;

  const auto t0 = Clock::now();
  auto snapshot = [&] {
    return WriteStats{.Written = written.load(), .Exists = exists.load(), .Seconds = since(t0)};
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // A context per thread: requests register with their context, and one shared context
      // would make every connection contend for its lock.
      const Context wctx = Context::WithCancel(ctx);
      while (!stop.load() && !ctx.Done()) {
        // Each index is claimed by exactly one thread; a claim past the end only ends that thread.
        const size_t i = next.fetch_add(1);
        if (i >= items.size()) break;
        auto out = write(wctx, items[i]);
        if (!out) {
          std::lock_guard lock(mu);
          // Keeps the first error only. stop lets the other threads finish their current write and
          // then exit.
          if (!firstErr) firstErr = out.error();
          stop.store(true);
          break;
        }
        (*out == WriteOutcome::Written ? written : exists).fetch_add(1);
      }
      // running is changed under mu so that the waiting loop's predicate sees every finished
      // worker.
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }

  {
    std::unique_lock lock(mu);
    // At least 10 ms between wake-ups, so a tiny interval does not turn the wait into a busy loop.
    const auto period = std::max<std::chrono::nanoseconds>(every, std::chrono::milliseconds(10));
    while (!cv.wait_for(lock, period, [&] { return running == 0; })) {
      if (progress) {
        // mu is released during the callback so that finishing workers can decrement running while
        // a slow callback runs.
        lock.unlock();
        progress(snapshot());
        lock.lock();
      }
    }
  }
  // Joins only after every worker has reported done, so these joins do not block for long.
  for (auto& t : threads) t.join();

  const WriteStats done = snapshot();
  if (progress) progress(done);
  // A write error takes precedence over the context's cancellation.
  if (firstErr) return Fail(std::move(firstErr));
  if (ctx.Done()) return Fail(ctx.Err());
  return done;
}

Result<std::vector<PhaseReport>> Populate(const Context& ctx, client::Client& c,
                                          const PopulateOptions& o,
                                          const PopulateProgress& progress) {
  if (Error err = ValidatePopulate(o)) return Fail(std::move(err));
  std::vector<PhaseReport> reports;

  if (o.Keys > 0 || o.Versions > 0) {
    // A 409 means the enclave already exists, which is what is wanted here.
    Error err = c.CreateEnclave(ctx, messages::CreateEnclaveRequest{.Name = o.Enclave});
    if (err && !isConflict(err)) {
      return Fail(Wrapf(err, "failed to create enclave '{}': {}", o.Enclave, err.Message()));
    }
  }

  if (o.Versions > 0) {
    PhaseReport r{.What = "versions", .Target = o.Versions};
    // The latest version number is the number of versions held, as long as no version of the
    // key was deleted, which populating never does.
    const messages::KeyStatusRequest status{.Name = o.Key};
    // A 404 means the key does not exist yet, so Present stays 0 and versions 1 to Versions are
    // all written.
    auto st = c.KeyStatus(ctx, o.Enclave, std::span(&status, 1));
    if (st && !st->empty()) {
      r.Present = static_cast<uint64_t>(std::max<int64_t>(st->front().Version, 0));
    } else if (!st && StatusOf(st.error(), 0) != 404) {
      return Fail(Wrapf(st.error(), "failed to read the status of key '{}': {}", o.Key,
                        st.error().Message()));
    }
    std::vector<uint64_t> items;
    // For example, a key at version 3 with a target of 10 gives items 4 to 10, seven writes. A key
    // at or above the target gives none.
    for (uint64_t v = r.Present + 1; v <= o.Versions; ++v) items.push_back(v);
    const messages::CreateKeyRequest add{.Name = o.Key, .AddVersion = true};
    // A 409 here is no "already exists": the ring is at a version limit, which is a failure.
    WriteFunc write = [&](const Context& wctx, uint64_t) -> Result<WriteOutcome> {
      Error err = c.CreateKey(wctx, o.Enclave, add);
      if (err) return Fail(std::move(err));
      return WriteOutcome::Written;
    };
    if (Error err = runPhase(ctx, o, r, items, write, progress)) return Fail(std::move(err));
    reports.push_back(std::move(r));
  }

  if (o.Keys > 0) {
    PhaseReport r{.What = "keys", .Target = o.Keys};
    auto present = listNames<messages::KeyStatusResponse>(
        ctx,
        [&c](const Context& lctx, const messages::ListRequest& req) {
          return c.ListKeys(lctx, req);
        },
        o.Enclave, o.Prefix);
    if (!present) {
      return Fail(Wrapf(present.error(), "failed to list the keys of enclave '{}': {}", o.Enclave,
                        present.error().Message()));
    }
    const std::vector<uint64_t> items = missingItems(o.Prefix, o.Keys, *present, r.Present);
    // A 409 counts as Exists, since the key may have appeared after the listing was taken.
    WriteFunc write = [&](const Context& wctx, uint64_t i) -> Result<WriteOutcome> {
      Error err =
          c.CreateKey(wctx, o.Enclave, messages::CreateKeyRequest{.Name = ItemName(o.Prefix, i)});
      if (!err) return WriteOutcome::Written;
      if (isConflict(err)) return WriteOutcome::Exists;
      return Fail(std::move(err));
    };
    if (Error err = runPhase(ctx, o, r, items, write, progress)) return Fail(std::move(err));
    reports.push_back(std::move(r));
  }

  if (o.Enclaves > 0) {
    PhaseReport r{.What = "enclaves", .Target = o.Enclaves};
    auto present = listNames<messages::EnclaveStatusResponse>(
        ctx,
        [&c](const Context& lctx, const messages::ListRequest& req) {
          return c.ListEnclaves(lctx, req);
        },
        "", o.Prefix);
    if (!present) {
      return Fail(
          Wrapf(present.error(), "failed to list the enclaves: {}", present.error().Message()));
    }
    const std::vector<uint64_t> items = missingItems(o.Prefix, o.Enclaves, *present, r.Present);
    WriteFunc write = [&](const Context& wctx, uint64_t i) -> Result<WriteOutcome> {
      Error err =
          c.CreateEnclave(wctx, messages::CreateEnclaveRequest{.Name = ItemName(o.Prefix, i)});
      if (!err) return WriteOutcome::Written;
      if (isConflict(err)) return WriteOutcome::Exists;
      return Fail(std::move(err));
    };
    if (Error err = runPhase(ctx, o, r, items, write, progress)) return Fail(std::move(err));
    reports.push_back(std::move(r));
  }
  return reports;
}

Result<ListReport> ListAllKeys(const Context& ctx, client::Client& c,
                               const messages::ListRequest& req) {
  ListReport r;
  client::Iter<messages::KeyStatusResponse> it(
      [&c, &r](const Context& lctx, const messages::ListRequest& page) {
        ++r.Pages;
        return c.ListKeys(lctx, page);
      },
      req);
  // The time covers the loop of Next calls, which includes the page requests it triggers.
  const auto t0 = Clock::now();
  for (;;) {
    auto item = it.Next(ctx);
    if (!item) {
      if (Is(item.error(), client::EndOfList())) break;
      return Fail(item.error());
    }
    ++r.Items;
  }
  r.Seconds = since(t0);
  return r;
}

}  // namespace kyrix::load
