#pragma once
// The Windows road of the launcher's cache-folder question: a message box
// that says why a folder is needed (OK / Cancel), then the system's folder
// browser. The texts come resolved from the catalogue (cache.chooseTitle,
// cache.chooseBody or cache.unavailable, cache.chooseFolder); the answer is
// the chosen parent folder or nothing when the user cancelled either step.
//
//   auto parent = choose_folder_windows(title, body, prompt);
#ifdef _WIN32
#include <filesystem>
#include <optional>
#include <string>

namespace zav_desktop {

std::optional<std::filesystem::path> choose_folder_windows(const std::string& title, const std::string& message,
                                                           const std::string& folder_prompt,
                                                           const std::optional<std::filesystem::path>& initial = std::nullopt);

}  // namespace zav_desktop
#endif
