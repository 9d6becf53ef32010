/*
 * Turns the JSON list of index digests into a map and judges downloaded block indexes against it.
 * A fetched list passes the signature check first, when keys are required, and only then the
 * strict reader. The closures made by listed_indexes share one lazily fetched result behind a
 * mutex, so they can be called from several threads.
 */
#include "cdn/block_digests.h"

#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "platform/sha256.h"

namespace kest {

std::string encode_block_digests(const BlockDigests& digests) {
  // An explicit object makes an empty list print as {}, where a default json value would print
  // null. Paths must be valid UTF-8, since dump throws on other bytes.
  nlohmann::json indexes = nlohmann::json::object();
  for (const auto& [path, digest] : digests.sha256) indexes[path] = digest;
  return nlohmann::json{{"indexes", indexes}}.dump(2, ' ', false) + "\n";
}

Result<BlockDigests> read_block_digests(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string("список индексов: ") + e.what());
  }
  // The contains test precedes operator[], which on this non-const document would insert a null
  // for a missing key.
  if (!doc.is_object() || !doc.contains("indexes") || !doc["indexes"].is_object())
    return fail("список индексов: нет объекта indexes");
  BlockDigests out;
  for (const auto& [path, digest] : doc["indexes"].items()) {
    // get_ref throws on a value that is not a string, so is_string comes first. One bad entry
    // refuses the whole list.
    if (!digest.is_string() || !is_lower_hex(digest.get_ref<const std::string&>(), 64))
      return fail("список индексов: неверный SHA-256 у " + path);
    out.sha256[path] = digest.get<std::string>();
  }
  return out;
}

Result<std::string> block_index_digest(std::string_view index) {
  auto digest = platform::sha256_of(index.data(), index.size());
  if (!digest) return fail(digest.error());
  return hex_lower(*digest);
}

Status check_listed_index(const BlockDigests& digests, const std::string& path, std::string_view index) {
  const auto listed = digests.sha256.find(path);
  if (listed == digests.sha256.end()) return fail("индекс блоков: нет в списке индексов");
  auto digest = block_index_digest(index);
  if (!digest) return fail("индекс блоков: " + digest.error());
  // Both sides are lower-case hex, so a plain string comparison is enough.
  if (*digest != listed->second) return fail("индекс блоков: SHA-256 не тот, что в списке индексов");
  return {};
}

Result<BlockDigests> fetch_block_digests(const ContentClient& client, std::string_view base,
                                         const PublisherTrust& trust) {
  const std::string url = api_url(base, "blocks");
  auto text = get_text(client, url);
  if (!text) return fail("список индексов: " + text.error());
  if (trust.required) {
    // The signature is checked over the same bytes that are parsed below, with no second download
    // between.
    auto accepted = fetch_signature_and_check(client, trust, url, BLOCK_DIGESTS_DOCUMENT, *text);
    if (!accepted) return fail("список индексов: " + accepted.error());
    // The store lies beside the manifest's entry: a store that cannot be
    // written was reported when the manifest was accepted.
    (void)remember_accepted(trust, {*accepted});
  }
  return read_block_digests(*text);
}

ListedIndexes listed_indexes(std::function<Result<BlockDigests>()> fetch) {
  struct Held {
    std::mutex mutex;
    std::function<Result<BlockDigests>()> fetch;
    std::optional<Result<BlockDigests>> digests;
    const Result<BlockDigests>& get() {
      // Call with the mutex held. A failed fetch is kept too and not retried. The lock spans the
      // fetch, so other threads wait for its result, and fetch itself must not call check or
      // sha256.
      if (!digests) digests = fetch();
      return *digests;
    }
  };
  auto held = std::make_shared<Held>();
  held->fetch = std::move(fetch);
  ListedIndexes out;
  out.check = [held](const std::string& path, std::string_view index) -> Status {
    std::lock_guard lock(held->mutex);
    const auto& digests = held->get();
    if (!digests.ok()) return fail(digests.error());
    return check_listed_index(digests.value(), path, index);
  };
  out.sha256 = [held](const std::string& path) -> std::string {
    std::lock_guard lock(held->mutex);
    const auto& digests = held->get();
    if (!digests.ok()) return {};
    const auto listed = digests.value().sha256.find(path);
    return listed == digests.value().sha256.end() ? std::string() : listed->second;
  };
  return out;
}

std::function<Status(const std::string& path, std::string_view index)> listed_index_check(
    std::function<Result<BlockDigests>()> fetch) {
  // The returned closure owns a share of the held state, which therefore outlives the temporary
  // pair.
  return listed_indexes(std::move(fetch)).check;
}

}  // namespace kest
