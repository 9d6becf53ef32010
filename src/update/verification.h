// The verification run behind the Verify files button: checks every manifest
// file against its digest and reports how many are missing or differ. It never
// changes anything on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdn/content_client.h"
#include "common/result.h"
#include "core/messages.h"
#include "core/settings.h"

namespace kest {

// Worker body: sends RunProgress records, the last one with `finished` set.
// Texts of the first and the last record follow `language`; errors of the
// content server and of the manifest are in Russian.
void run_verification(ProgressSender progress, std::filesystem::path game_folder, LauncherSettings settings,
                      Language language);

// The same run with the client, the candidate bases and the publisher trust
// supplied by the caller (the manifest is checked like the update run's).
// Every file is read whatever the remembered digests say; with `data_folder`
// the record of remembered digests there is refreshed from the reading.
void run_verification_with(ProgressSender progress, const std::filesystem::path& game_folder, Language language,
                           const std::function<Result<ContentClient>()>& build_client,
                           const std::vector<std::string>& bases, const PublisherTrust& trust,
                           const std::function<Result<std::filesystem::path>()>& data_folder = {});

}  // namespace kest
