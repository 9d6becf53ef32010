// delta_bench --base URL --path REL --md5 HEX --game DIR [--cut-at FRACTION]
// Brings one manifest file into DIR with the launcher's download (download_file,
// as the update run calls it: a delta download when DIR holds an old version and
// the server has its block index, else the whole file) and prints
//   seconds=S tries=N received=BYTES after_cut=BYTES
// With --cut-at, the link goes down once FRACTION of the file's bytes have
// arrived in the first try: every read and request fails until the pause before
// the next try, when it comes back; after_cut counts the body bytes received
// from then on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cdn/content_client.h"
#include "cdn/download.h"
#include "core/version.h"
#include "platform/paths.h"

namespace {

// Counts body bytes and cuts the link on request.
class Link {
 public:
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> after_cut{0};
  std::atomic<bool> down{false};
  std::atomic<bool> was_cut{false};
  std::uint64_t cut_at = 0;  // 0: never

  void arrived(std::size_t n) {
    const std::uint64_t total = received.fetch_add(n) + n;
    if (was_cut) after_cut += n;
    if (cut_at != 0 && !was_cut && total >= cut_at) {
      was_cut = true;
      down = true;
    }
  }
};

class LinkResponse final : public kest::platform::HttpResponse {
 public:
  LinkResponse(std::unique_ptr<kest::platform::HttpResponse> inner, Link& link)
      : inner_(std::move(inner)), link_(link) {}
  int status() const override { return inner_->status(); }
  std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
  std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }
  kest::Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (link_.down) return kest::fail("bench: the link is down");
    auto n = inner_->read(buffer, capacity);
    if (n) link_.arrived(*n);
    return n;
  }
  kest::Status read_each(std::size_t max_chunk, const BodySink& sink) override {
    if (link_.down) return kest::fail("bench: the link is down");
    auto st = inner_->read_each(max_chunk, [&](const char* data, std::size_t size) {
      if (link_.down) return false;
      link_.arrived(size);
      return sink(data, size);
    });
    if (link_.down) return kest::fail("bench: the link is down");
    return st;
  }

 private:
  std::unique_ptr<kest::platform::HttpResponse> inner_;
  Link& link_;
};

class LinkClient final : public kest::platform::HttpClient {
 public:
  LinkClient(std::shared_ptr<kest::platform::HttpClient> inner, Link& link) : inner_(std::move(inner)), link_(link) {}
  kest::Result<std::unique_ptr<kest::platform::HttpResponse>> send(const kest::platform::HttpRequest& request) override {
    if (link_.down) return kest::fail("bench: the link is down");
    auto r = inner_->send(request);
    if (!r) return r;
    return std::unique_ptr<kest::platform::HttpResponse>(std::make_unique<LinkResponse>(std::move(*r), link_));
  }

 private:
  std::shared_ptr<kest::platform::HttpClient> inner_;
  Link& link_;
};

int usage() {
  std::fprintf(stderr, "usage: delta_bench --base URL --path REL --md5 HEX --game DIR [--cut-at FRACTION]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base, path, md5, game;
  double cut = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--base") base = argv[i + 1];
    else if (a == "--path") path = argv[i + 1];
    else if (a == "--md5") md5 = argv[i + 1];
    else if (a == "--game") game = argv[i + 1];
    else if (a == "--cut-at") cut = std::atof(argv[i + 1]);
    else return usage();
  }
  if (base.empty() || path.empty() || md5.empty() || game.empty() || argc % 2 == 0) return usage();
  auto client = kest::build_content_client(kest::LAUNCHER_VERSION);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  Link link;
  if (cut > 0) {
    const auto length = kest::head_length(*client, kest::file_url(base, path));
    if (!length) {
      std::fprintf(stderr, "delta_bench: no length for %s\n", path.c_str());
      return 1;
    }
    link.cut_at = static_cast<std::uint64_t>(cut * static_cast<double>(*length));
  }
  client->http = std::make_shared<LinkClient>(client->http, link);
  int tries = 1;
  const auto sleep = client->sleep;
  client->sleep = [&](std::chrono::milliseconds d) {
    ++tries;
    link.down = false;  // the link is back for the next try
    sleep(d);
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = kest::download_file(*client, base, kest::u8path(game), kest::ManifestEntry{path, md5}, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!r) {
    std::fprintf(stderr, "delta_bench: %s: %s\n", path.c_str(), r.error().c_str());
    return 1;
  }
  std::printf("seconds=%.3f tries=%d received=%llu after_cut=%llu\n", seconds, tries,
              static_cast<unsigned long long>(link.received.load()),
              static_cast<unsigned long long>(link.after_cut.load()));
  return 0;
}
