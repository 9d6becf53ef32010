#include "core/publisher_trust.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "deploy_config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kest {

namespace {

struct Remembered {
  std::uint64_t timestamp = 0;
  std::string key;  // key id text
};

using Store = std::map<std::string, Remembered>;

// An unreadable or damaged store remembers nothing; it is written anew.
Store read_store(const std::filesystem::path& file) {
  Store store;
  auto text = platform::read_file(file);
  if (!text) return store;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return store;
  for (const auto& [name, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    const auto ts = entry.find("timestamp");
    const auto key = entry.find("key");
    if (ts == entry.end() || !ts->is_number_unsigned() || key == entry.end() || !key->is_string()) continue;
    store[name] = Remembered{ts->get<std::uint64_t>(), key->get<std::string>()};
  }
  return store;
}

bool trusted_key(const PublisherTrust& trust, const std::string& key_text) {
  return std::any_of(trust.keys.begin(), trust.keys.end(),
                     [&](const minisign::PublicKey& k) { return minisign::key_id_text(k.id) == key_text; });
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

PublisherTrust PublisherTrust::from_key_lines(const std::vector<std::string_view>& lines,
                                              std::optional<std::filesystem::path> store) {
  PublisherTrust trust;
  trust.required = !lines.empty();
  for (std::string_view line : lines)
    if (auto key = minisign::parse_public_key(line)) trust.keys.push_back(*key);
  trust.store = std::move(store);
  return trust;
}

PublisherTrust default_publisher_trust() {
  std::optional<std::filesystem::path> store;
  if (!deploy::PUBLISHER_KEYS.empty())
    if (auto folder = launcher_data_folder()) store = *folder / TRUST_STORE_NAME;
  return PublisherTrust::from_key_lines({deploy::PUBLISHER_KEYS.begin(), deploy::PUBLISHER_KEYS.end()},
                                        std::move(store));
}

std::string publication_time_text(std::uint64_t timestamp) {
  using namespace std::chrono;
  if (timestamp > 253402300799ull) return std::to_string(timestamp);  // after the year 9999
  const sys_seconds at{seconds(static_cast<std::int64_t>(timestamp))};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
         two(static_cast<unsigned>(ymd.day())) + " " + two(static_cast<unsigned>(time.hours().count())) + ":" +
         two(static_cast<unsigned>(time.minutes().count())) + ":" +
         two(static_cast<unsigned>(time.seconds().count())) + " UTC";
}

Result<AcceptedDocument> check_signed_document(const PublisherTrust& trust, std::string_view name,
                                               std::string_view document, std::string_view signature) {
  const auto refused = [](const std::string& why) { return fail("подпись не прошла проверку (" + why + ")"); };
  auto verified = minisign::verify(document, signature, trust.keys);
  if (!verified) return refused(verified.error());
  auto comment = minisign::parse_trusted_comment(verified->trusted_comment);
  if (!comment) return refused("доверенный комментарий: " + comment.error());
  if (comment->file != name) return refused("подпись относится к " + comment->file);

  if (trust.store) {
    const Store store = read_store(*trust.store);
    if (auto it = store.find(std::string(name)); it != store.end()) {
      const Remembered& last = it->second;
      if (trusted_key(trust, last.key) && comment->timestamp < last.timestamp)
        return refused("rollback: публикация от " + publication_time_text(comment->timestamp) +
                       " старше уже принятой от " + publication_time_text(last.timestamp));
    }
  }
  if (auto floor = trust.accepted_before.find(std::string(name));
      floor != trust.accepted_before.end() && comment->timestamp < floor->second)
    return refused("rollback: публикация от " + publication_time_text(comment->timestamp) +
                   " старше уже принятой от " + publication_time_text(floor->second));
  return AcceptedDocument{std::string(name), comment->timestamp, verified->key_id};
}

bool was_accepted(const PublisherTrust& trust, std::string_view name) {
  if (!trust.store) return false;
  const Store store = read_store(*trust.store);
  const auto it = store.find(std::string(name));
  return it != store.end() && trusted_key(trust, it->second.key);
}

Status remember_accepted(const PublisherTrust& trust, const std::vector<AcceptedDocument>& documents) {
  if (!trust.store || documents.empty()) return {};
  Store store = read_store(*trust.store);
  bool changed = false;
  for (const AcceptedDocument& doc : documents) {
    const std::string key = minisign::key_id_text(doc.key_id);
    auto it = store.find(doc.name);
    const bool newer = it == store.end() || !trusted_key(trust, it->second.key) || doc.timestamp > it->second.timestamp;
    if (!newer) continue;
    store[doc.name] = Remembered{doc.timestamp, key};
    changed = true;
  }
  if (!changed) return {};
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, entry] : store) doc[name] = {{"timestamp", entry.timestamp}, {"key", entry.key}};
  auto written = platform::write_file_replacing(*trust.store,
                                                doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!written)
    return fail("Не удалось сохранить принятые публикации (" + path_utf8(*trust.store) + "): " + written.error(),
                written.code());
  return {};
}

}  // namespace kest
