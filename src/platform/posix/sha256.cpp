/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or by feeding chunks into a
 * context kept in State. The incremental path reports no error while it is being fed: the ok flag
 * records it and finish() turns it into a failed result.
 */
#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace kest::platform {

namespace {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "SHA-256 недоступен";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<Sha256Digest> sha256_of(const void* data, std::size_t size) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
    return fail(openssl_error_text());
  return digest;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    state_->ok = false;
    return fail(openssl_error_text());
  }
  // A finalized context takes no more data, so clearing ok makes a later update() do nothing and a
  // second finish() fail.
  state_->ok = false;
  return digest;
}

}  // namespace kest::platform
