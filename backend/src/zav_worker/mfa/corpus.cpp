/*
 * Walks a corpus folder, gathers its .wav files and pairs each with the transcript that shares its
 * stem in the same directory. Paths are sorted before pairing, so the result does not depend on
 * directory order. The first failed check throws, so a caller gets the full list of pairs or none.
 */
#include "zav_worker/mfa/corpus.h"

#include <algorithm>
#include <cctype>

#include "zav_worker/mfa/components.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    // Taking unsigned char keeps tolower defined for bytes above 127, as in UTF-8 names.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::vector<CorpusPair> validate_corpus(const fs::path& folder_in) {
    const fs::path folder = no_links(folder_in);
    std::vector<fs::path> audio;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status describes the entry itself, not its target, so a link is refused whatever
        // it points to.
        const fs::file_status status = it->symlink_status();
        if (status.type() == fs::file_type::symlink) throw ComponentError("m11_corpus_link");
        if (status.type() == fs::file_type::regular && lower(it->path().extension().string()) == ".wav") {
            audio.push_back(it->path());
        }
    }
    std::sort(audio.begin(), audio.end());
    if (audio.empty()) throw ComponentError("m11_empty_corpus");
    // 100 files pass and 101 are refused, before the pairing loop rescans a directory for each
    // WAV.
    if (audio.size() > MAX_CORPUS_AUDIO) throw ComponentError("m11_corpus_budget");
    std::vector<CorpusPair> pairs;
    for (const fs::path& wav : audio) {
        const std::string relative = safe_name(fs::relative(wav, folder).generic_string());
        const std::string stem = wav.stem().string();
        std::vector<fs::path> candidates;
        for (const fs::directory_entry& entry : fs::directory_iterator(wav.parent_path())) {
            if (entry.symlink_status().type() != fs::file_type::regular) continue;
            const std::string ext = lower(entry.path().extension().string());
            // The stem must match exactly, the extension in any case: a.wav takes a.TextGrid but
            // not A.lab.
            if (entry.path().stem().string() == stem && (ext == ".lab" || ext == ".txt" || ext == ".textgrid")) {
                candidates.push_back(entry.path());
            }
        }
        if (candidates.empty()) throw ComponentError("m11_missing_transcript");
        if (candidates.size() > 1) throw ComponentError("m11_ambiguous_transcript");
        if (fs::file_size(candidates.front()) == 0) throw ComponentError("m11_empty_transcript");
        pairs.push_back({relative, fs::relative(candidates.front(), folder).generic_string()});
    }
    return pairs;
}

}  // namespace zav_worker::mfa
