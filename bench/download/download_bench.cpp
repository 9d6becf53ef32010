// download_bench BASE_URL LIST_FILE OUT_FOLDER
// Downloads every relative path of LIST_FILE (one a line, in order) from
// BASE_URL/files/ into OUT_FOLDER with the launcher's engine, one file after
// another as an update run does, and prints the wall time in milliseconds.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cdn/download.h"
#include "core/version.h"
#include "platform/paths.h"
#include "update/download_meter.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_bench BASE_URL LIST_FILE OUT_FOLDER\n");
    return 2;
  }
  const std::string base = argv[1];
  std::ifstream list(argv[2]);
  std::vector<std::string> paths;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths.push_back(line);
  auto client = kest::build_content_client(kest::LAUNCHER_VERSION);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  // Progress records are made as in a run; nobody reads them here.
  auto channel = kest::make_channel<kest::RunProgress>();
  kest::RunProgress record;
  kest::DownloadMeter meter(record, channel.first);
  { auto drop = std::move(channel.second); }
  meter.files_total = paths.size();
  const auto started = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    meter.begin_file(p);
    auto r = kest::download_file(*client, base, kest::u8path(argv[3]), kest::ManifestEntry{p, "0"}, meter.callback());
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", p.c_str(), r.error().c_str());
      return 1;
    }
    meter.bytes_before += r.value();
    ++meter.files_done;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%lld\n", static_cast<long long>(ms.count()));
  return 0;
}
