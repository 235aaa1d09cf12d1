#pragma once
// The launcher's windows on Linux, drawn with Qt: the cache folder choice,
// the preparation card and the failure notice. Without a display they do
// nothing visible (the choice is then cancelled).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "zav_desktop/startup_progress.h"

// Asks for the portable cache's parent folder (message box, then folder
// dialog); nothing when the user cancels.
std::optional<std::filesystem::path> choose_directory(const std::string& reason);
// Shows (first call) or redraws the preparation card.
void show_card(const zav_desktop::CardState& state);
void close_card();
// Lets the card animate and repaint for `interval`.
void pump_card(std::chrono::milliseconds interval);
void show_failure(const std::string& title, const std::string& body);
// Closes every window and the toolkit before the launcher ends.
void close_windows();
