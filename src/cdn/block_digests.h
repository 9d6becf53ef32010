// The list of every published block index with its SHA-256 ("blocks.json" in
// the content root, served at /api/blocks beside the manifest):
//
//   {"indexes": {"RustClient_Data/big.assets": "<64 lower-case hex digits>", ...}}
//
// keyed by the manifest path of the indexed file. An index fetched from
// /blocks/ is used only when its digest is the listed one, so a server or
// mirror that alters an index (to steer which of a player's local bytes go into
// a new file) gets a whole download instead. With publisher keys, the list is
// the one document that has to be signed for every index to be covered.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cdn/content_client.h"
#include "common/result.h"
#include "core/publisher_trust.h"

namespace kest {

// The document's name in the content root (and in a signature's trusted comment).
inline constexpr std::string_view BLOCK_DIGESTS_DOCUMENT = "blocks.json";

struct BlockDigests {
  std::map<std::string, std::string> sha256;  // manifest path → lower-case hex
};

// "{...}\n" as kest-publish writes it.
std::string encode_block_digests(const BlockDigests& digests);
// Errors start with "список индексов: ".
Result<BlockDigests> read_block_digests(std::string_view text);
// The lower-case hex SHA-256 of an index's bytes.
Result<std::string> block_index_digest(std::string_view index);

// Whether `index` is the one listed for `path`. Errors: "индекс блоков: нет в
// списке индексов", "индекс блоков: SHA-256 не тот, что в списке индексов".
Status check_listed_index(const BlockDigests& digests, const std::string& path, std::string_view index);

// One GET of "{base}/api/blocks", read. With publisher keys (`trust.required`)
// the list must carry a valid signature ("/api/blocks.minisig", checked as the
// manifest's is, rollback memory included), else it is refused: "список
// индексов: нет подписи ({})" or check_signed_document's reasons.
Result<BlockDigests> fetch_block_digests(const ContentClient& client, std::string_view base,
                                         const PublisherTrust& trust);

// The check for ContentClient::check_block_index: every index against the list
// that `fetch` gives, called once, at the first index checked (a run without a
// delta asks nothing more of the server). When the list could not be had, every
// index is refused with that reason, and the files are downloaded whole.
std::function<Status(const std::string& path, std::string_view index)> listed_index_check(
    std::function<Result<BlockDigests>()> fetch);

// The same check, and beside it the listed SHA-256 of a file's index (empty when
// the list names none or could not be had), which a request for the index by
// its digest address takes. Both share one fetch of the list, made at the first
// use of either.
struct ListedIndexes {
  std::function<Status(const std::string& path, std::string_view index)> check;
  std::function<std::string(const std::string& path)> sha256;
};
ListedIndexes listed_indexes(std::function<Result<BlockDigests>()> fetch);

}  // namespace kest
