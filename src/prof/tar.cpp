/*
 * Wraps libarchive to write a gzip-compressed USTAR stream into an io::Writer and to read tar
 * members from an io::Reader. Each side passes its impl to libarchive as client data, so the
 * callbacks reach the sink or source and keep its first error exactly; archiveError prefers that
 * error over libarchive's text. The writer tracks in left the bytes the current member still owes.
 * Once err is set, each later call returns it. Close and Abort both set closed, and abandon sets
 * discard, so closing still releases the compressor but sends nothing to the sink.
 */
#include "prof/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <string>

namespace kyrix::prof {

struct TarGzWriter::impl {
  archive* a = nullptr;
  io::Writer* sink = nullptr;
  Error sinkErr;      // first error of the sink, kept exactly
  Error err;          // first error of the stream
  uint64_t left = 0;  // bytes the current member still expects
  bool closed = false;
  // Set when the archive is abandoned: libarchive still finishes its stream (which is how it
  // releases its compressor), but nothing more reaches the sink.
  bool discard = false;

  ~impl() {
    if (a != nullptr) archive_write_free(a);
  }

  Error archiveError(std::string_view what) {
    // A sink error is returned unchanged, so callers see the sink's own failure.
    if (sinkErr) return sinkErr;
    const char* text = archive_error_string(a);
    return Errorf("tar: {}: {}", what, text ? text : "unknown error");
  }

  Error fail(Error e) {
    // Only the first error is kept; later failures return it instead of their own.
    if (!err) err = std::move(e);
    return err;
  }

  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    auto* p = static_cast<impl*>(self);
    // Reporting every byte as written lets libarchive finish closing without error while the sink
    // receives nothing.
    if (p->discard) return static_cast<la_ssize_t>(n);
    if (Error e = p->sink->Write({static_cast<const uint8_t*>(buf), n})) {
      if (!p->sinkErr) p->sinkErr = std::move(e);
      // -1 fails the libarchive call in progress; the Error itself survives in sinkErr.
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

TarGzWriter::TarGzWriter(std::unique_ptr<impl> p) : p_(std::move(p)) {}

TarGzWriter::~TarGzWriter() {
  // Leaving without Close is abandoning: free must not finish the stream.
  if (!p_->closed) Abort();
}

Result<std::unique_ptr<TarGzWriter>> TarGzWriter::New(io::Writer& sink, int level) {
  auto p = std::make_unique<impl>();
  p->sink = &sink;
  p->a = archive_write_new();
  if (p->a == nullptr) return Fail(Error::New("tar: failed to create archive"));
  // Clamped to 1..9, so 0 becomes 1 and 12 becomes 9; the option takes text, hence the string.
  const std::string lvl = std::to_string(level < 1 ? 1 : level > 9 ? 9 : level);
  if (archive_write_set_format_ustar(p->a) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(p->a) != ARCHIVE_OK ||
      archive_write_set_filter_option(p->a, "gzip", "compression-level", lvl.c_str()) !=
          ARCHIVE_OK ||
      // Hand every byte to the sink as it is produced, and pad nothing after the gzip stream.
      archive_write_set_bytes_per_block(p->a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(p->a, 1) != ARCHIVE_OK) {
    return Fail(p->archiveError("failed to set up archive"));
  }
  // p.get() stays valid as client data after p moves into the TarGzWriter, because moving a
  // unique_ptr keeps the object at the same address.
  if (archive_write_open2(p->a, p.get(), nullptr, &impl::write, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(p->archiveError("failed to open archive"));
  }
  return std::unique_ptr<TarGzWriter>(new TarGzWriter(std::move(p)));
}

Error TarGzWriter::BeginMember(std::string_view name, uint64_t size) {
  // err is checked before closed, so after a failure the first error is returned, not the closed
  // message.
  if (p_->err) return p_->err;
  if (p_->closed) return Error::New("tar: write to closed archive");
  // A header is refused while the previous member still owes bytes, and the refusal becomes the
  // stream's error.
  if (p_->left != 0) return p_->fail(Error::New("tar: previous member is incomplete"));
  archive_entry* e = archive_entry_new();
  if (e == nullptr) return p_->fail(Error::New("tar: failed to create entry"));
  archive_entry_copy_pathname(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  const int rc = archive_write_header(p_->a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return p_->fail(p_->archiveError("failed to write header"));
  // Write counts this down; BeginMember and Close both require it to reach 0.
  p_->left = size;
  return {};
}

Error TarGzWriter::Write(std::span<const uint8_t> data) {
  if (p_->err) return p_->err;
  if (p_->closed) return Error::New("tar: write to closed archive");
  // A chunk longer than what remains is rejected before any byte goes out. For a 10-byte member
  // with 6 written, a 5-byte write fails and left stays 4.
  if (data.size() > p_->left) return p_->fail(Error::New("tar: write too long"));
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(p_->a, data.data(), data.size());
    // Anything short of a positive count is a failure; the loop also accepts partial writes.
    if (n <= 0) return p_->fail(p_->archiveError("failed to write data"));
    data = data.subspan(static_cast<size_t>(n));
    p_->left -= static_cast<uint64_t>(n);
  }
  return {};
}

Error TarGzWriter::WriteMember(std::string_view name, std::span<const uint8_t> data) {
  // Empty data writes a header only, since Write returns at once for an empty span.
  if (Error err = BeginMember(name, data.size())) return err;
  return Write(data);
}

Error TarGzWriter::Close() {
  // A repeated call returns the stored error, which is empty after a successful close.
  if (p_->closed) return p_->err;
  p_->closed = true;
  if (p_->err) {
    abandon();
    return p_->err;
  }
  if (p_->left != 0) {
    Error err = p_->fail(Error::New("tar: last member is incomplete"));
    // Abandoning leaves the stream without end records, so a reader sees it as truncated.
    abandon();
    return err;
  }
  // Closing writes the end records and gzip trailer through the write callback, so a sink failure
  // surfaces here through archiveError.
  if (archive_write_close(p_->a) != ARCHIVE_OK) {
    return p_->fail(p_->archiveError("failed to close archive"));
  }
  return {};
}

void TarGzWriter::Abort() {
  if (p_->closed) return;
  p_->closed = true;
  // Recorded so a later Close returns an error instead of success.
  if (!p_->err) p_->err = Error::New("tar: archive abandoned");
  abandon();
}

void TarGzWriter::abandon() {
  // Set before closing, so the bytes the close flushes are swallowed.
  p_->discard = true;
  (void)archive_write_close(p_->a);
}

struct TarReader::impl {
  archive* a = nullptr;
  io::Reader* src = nullptr;
  Error srcErr;  // first error of the source, kept exactly
  // libarchive is handed this buffer by each read callback; it lives in impl, so it outlasts each
  // call.
  uint8_t buf[16384];

  ~impl() {
    if (a != nullptr) archive_read_free(a);
  }

  Error archiveError(std::string_view what) {
    if (srcErr) return srcErr;
    const char* text = archive_error_string(a);
    return Errorf("tar: {}: {}", what, text ? text : "unknown error");
  }

  static la_ssize_t read(archive*, void* self, const void** out) {
    auto* p = static_cast<impl*>(self);
    auto n = p->src->Read(p->buf);
    if (!n) {
      // -1 fails libarchive's read, while the source's exact error is kept for archiveError.
      if (!p->srcErr) p->srcErr = n.error();
      return -1;
    }
    *out = p->buf;
    return static_cast<la_ssize_t>(*n);
  }
};

TarReader::TarReader(std::unique_ptr<impl> p) : p_(std::move(p)) {}
TarReader::~TarReader() = default;

Result<std::unique_ptr<TarReader>> TarReader::New(io::Reader& src) {
  auto p = std::make_unique<impl>();
  p->src = &src;
  p->a = archive_read_new();
  if (p->a == nullptr) return Fail(Error::New("tar: failed to create archive reader"));
  if (archive_read_support_format_tar(p->a) != ARCHIVE_OK ||
      archive_read_support_filter_gzip(p->a) != ARCHIVE_OK) {
    return Fail(p->archiveError("failed to set up archive reader"));
  }
  if (archive_read_open(p->a, p.get(), nullptr, &impl::read, nullptr) != ARCHIVE_OK) {
    return Fail(p->archiveError("failed to open archive"));
  }
  return std::unique_ptr<TarReader>(new TarReader(std::move(p)));
}

Result<std::optional<TarReader::Header>> TarReader::Next() {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(p_->a, &e);
  // End of archive is an empty optional, not an error.
  if (rc == ARCHIVE_EOF) return std::optional<Header>();
  // ARCHIVE_WARN still yields a usable header.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(p_->archiveError("failed to read header"));
  }
  Header h;
  const char* name = archive_entry_pathname(e);
  h.Name = name ? name : "";
  h.Size = archive_entry_size(e);
  h.Mode = static_cast<uint32_t>(archive_entry_perm(e));
  h.Regular = archive_entry_filetype(e) == AE_IFREG;
  h.ModTime = archive_entry_mtime(e);
  return std::optional<Header>(std::move(h));
}

Result<size_t> TarReader::Read(std::span<uint8_t> buf) {
  // An empty buffer returns 0 without calling libarchive, which callers cannot tell apart from the
  // end of the member.
  if (buf.empty()) return size_t{0};
  const la_ssize_t n = archive_read_data(p_->a, buf.data(), buf.size());
  // Only a negative count is an error; 0 marks the end of the current member.
  if (n < 0) return Fail(p_->archiveError("failed to read data"));
  return static_cast<size_t>(n);
}

}  // namespace kyrix::prof
