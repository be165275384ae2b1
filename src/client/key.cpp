// Key operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateKey(const Context& ctx, std::string_view enclave,
                        const messages::CreateKeyRequest& req) {
  // Create, delete and import are writes that report only an Error; each passes the enclave and
  // leaves the host empty.
  return write<cmds::KeyCreate>(ctx, {}, enclave, req);
}

Error Client::DeleteKey(const Context& ctx, std::string_view enclave,
                        const messages::DeleteKeyRequest& req) {
  return write<cmds::KeyDelete>(ctx, {}, enclave, req);
}

Error Client::ImportKey(const Context& ctx, std::string_view enclave,
                        const messages::ImportKeyRequest& req) {
  return write<cmds::KeyImport>(ctx, {}, enclave, req);
}

Result<std::vector<messages::KeyStatusResponse>> Client::KeyStatus(
    const Context& ctx, std::string_view enclave,
    std::span<const messages::KeyStatusRequest> reqs) {
  // Status lookups pass the whole span of requests on to read, which returns the response list.
  return read<cmds::KeyStatus>(ctx, enclave, reqs);
}

Result<std::vector<messages::EncryptResponse>> Client::Encrypt(
    const Context& ctx, std::string_view enclave, std::span<const messages::EncryptRequest> reqs) {
  // Encrypt, Decrypt and GenerateKey go through read, like status lookups, because they return
  // results rather than just success or failure.
  return read<cmds::KeyEncrypt>(ctx, enclave, reqs);
}

Result<std::vector<messages::DecryptResponse>> Client::Decrypt(
    const Context& ctx, std::string_view enclave, std::span<const messages::DecryptRequest> reqs) {
  return read<cmds::KeyDecrypt>(ctx, enclave, reqs);
}

Result<std::vector<messages::GenerateKeyResponse>> Client::GenerateKey(
    const Context& ctx, std::string_view enclave,
    std::span<const messages::GenerateKeyRequest> reqs) {
  return read<cmds::KeyGenerate>(ctx, enclave, reqs);
}

Result<Page<messages::KeyStatusResponse>> Client::ListKeys(const Context& ctx,
                                                           const messages::ListRequest& req) {
  // The enclave comes from req, matching Iter's NextFunc, so ListKeys can be handed to an Iter.
  // The Iter repeats the call with each page's ContinueAt.
  return list<cmds::KeyList>(ctx, req);
}

}  // namespace kyrix::client
