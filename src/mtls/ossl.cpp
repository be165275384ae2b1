/*
 * Turns OpenSSL's error queue into Error values and wraps PEM reading and memory BIOs. The PEM
 * block's buffers are freed, with the data wiped, on each new read and on destruction.
 */
#include "mtls/ossl.h"

#include <limits>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kyrix::mtls::ossl {

Error LastError(std::string_view what) {
  // The earliest queued error is raised closest to the cause; later ones only add context.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  // An empty queue still yields an error naming what failed.
  if (first == 0) return Errorf("mtls: {}", what);
  const char* reason = ERR_reason_error_string(first);
  if (reason) return Errorf("mtls: {}: {}", what, reason);
  // Codes without a reason string are shown in hex.
  return Errorf("mtls: {}: error code {:#x}", what, first);
}

void ClearErrors() { ERR_clear_error(); }

void PemBlock::reset() {
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The data may be key material, so it is wiped before it is freed.
  if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  // The pointers are nulled so that later resets, including the destructor's, free nothing twice.
  name = nullptr;
  header = nullptr;
  data = nullptr;
  len = 0;
}

std::optional<std::string_view> PemBlock::Header(std::string_view key) const {
  std::string_view rest = Headers();
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // The match is case-sensitive and needs the colon right after the key. "Proc-Type:
    // 4,ENCRYPTED" gives "4,ENCRYPTED" for key "Proc-Type".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      return value;
    }
  }
  return std::nullopt;
}

bool NextPemBlock(BIO* bio, PemBlock* block) {
  // Freeing first lets one PemBlock be reused across reads without leaking the previous block.
  block->reset();
  if (PEM_read_bio(bio, &block->name, &block->header, &block->data, &block->len) != 1) {
    block->reset();
    ERR_clear_error();
    return false;
  }
  return true;
}

BIOPtr MemBIO(std::string_view text) {
  // The length parameter is an int, so a longer text gives null rather than a truncated buffer.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BIOText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The result is a copy; the BIO keeps its own buffer.
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace kyrix::mtls::ossl
