/*
 * Computes MD5 digests through OpenSSL, either piecewise with Md5 (construct, update any number of
 * times, finish once) or in one call with md5_of. Md5 remembers a failed step in its ok flag, so
 * errors from the constructor or update surface only in finish. The two ways share nothing but the
 * error text.
 */
#include "platform/md5.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace kest::platform {

namespace {

std::string openssl_error_text() {
  // Takes the oldest error off this thread's OpenSSL queue; the fixed text serves when the queue
  // is empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "MD5 недоступен";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
}

Result<Md5Digest> Md5::finish() {
  Md5Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    state_->ok = false;
    return fail(openssl_error_text());
  }
  // The context is finalized, so later updates do nothing and a second finish fails.
  state_->ok = false;
  return digest;
}

Result<Md5Digest> md5_of(const void* data, std::size_t size) {
  // The algorithm is looked up once for the process (a lookup per digest costs
  // more than hashing a small block), the context once per thread.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  // Reused between calls: EVP_DigestInit_ex resets it, so a digest that failed halfway leaves
  // nothing behind for the next.
  thread_local Context context;
  Md5Digest digest{};
  unsigned int length = 0;
  if (md == nullptr || context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data, size) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &length) != 1 || length != digest.size())
    return fail(openssl_error_text());
  return digest;
}

}  // namespace kest::platform
