// Key operations of one enclave.
#include "client/ops_impl.h"

namespace kyrix::client {

Error Client::CreateKey(const Context& ctx, std::string_view enclave,
                        const messages::CreateKeyRequest& req) {
  return write(ctx, {}, enclave, cmds::KeyCreate, req);
}

Error Client::DeleteKey(const Context& ctx, std::string_view enclave,
                        const messages::DeleteKeyRequest& req) {
  return write(ctx, {}, enclave, cmds::KeyDelete, req);
}

Error Client::ImportKey(const Context& ctx, std::string_view enclave,
                        const messages::ImportKeyRequest& req) {
  return write(ctx, {}, enclave, cmds::KeyImport, req);
}

Result<std::vector<messages::KeyStatusResponse>> Client::KeyStatus(
    const Context& ctx, std::string_view enclave,
    std::span<const messages::KeyStatusRequest> reqs) {
  return read<messages::KeyStatusResponse>(ctx, enclave, cmds::KeyStatus, reqs);
}

Result<std::vector<messages::EncryptResponse>> Client::Encrypt(
    const Context& ctx, std::string_view enclave, std::span<const messages::EncryptRequest> reqs) {
  return read<messages::EncryptResponse>(ctx, enclave, cmds::KeyEncrypt, reqs);
}

Result<std::vector<messages::DecryptResponse>> Client::Decrypt(
    const Context& ctx, std::string_view enclave, std::span<const messages::DecryptRequest> reqs) {
  return read<messages::DecryptResponse>(ctx, enclave, cmds::KeyDecrypt, reqs);
}

Result<std::vector<messages::GenerateKeyResponse>> Client::GenerateKey(
    const Context& ctx, std::string_view enclave,
    std::span<const messages::GenerateKeyRequest> reqs) {
  return read<messages::GenerateKeyResponse>(ctx, enclave, cmds::KeyGenerate, reqs);
}

Result<Page<messages::KeyStatusResponse>> Client::ListKeys(const Context& ctx,
                                                           const messages::ListRequest& req) {
  return list<messages::ListKeysResponse, messages::KeyStatusResponse>(ctx, cmds::KeyList, req);
}

}  // namespace kyrix::client
