#pragma once
// The native side of the page's forced-alignment operations. The bridge
// keeps the folders and files the user picked for the aligner (runtime
// folders, models, dictionaries, component archives and manifests, corpus
// folders) under random grant ids, turns grants into host paths for the
// component route, imports corpus inputs into the local service, shows the
// redacted log of a job's attempt and saves a finished alignment into a
// granted output folder.
//
//   M11Bridge bridge(tasks, provider, service);
//   Json grant = bridge.grant("corpus", picked);                       // {id, label, purpose}
//   Json corpus = bridge.invoke({{"op", "m11_corpus"}, {"id", grant["id"]}});   // corpus entries
//   Json job = bridge.invoke({{"op", "m11_create"}, {"body", request}});
//   Json saved = bridge.invoke({{"op", "m11_save"}, {"job", id}, {"directory", output_grant}});
//   Json wav = bridge.invoke({{"op", "m11_audio"}, {"id", grant["id"]}, {"name", "spk1/a.wav"}});  // {base64, sha256}
//   Json found = bridge.invoke({{"op", "m11_pairing"}, {"id", grant["id"]}});  // {recordings, paired, left_out}
//
// A corpus folder is read only when every recording in it has exactly one
// non-empty transcript of its name beside it; "m11_pairing" names, without
// importing anything, each recording that has none (or several, or an empty
// one) and each transcript beside no recording of its name, so the page can
// say which files keep the folder from being read and which are left out.
//
// Grants live as long as the bridge and are never stored; a path is
// verified (no link on it or a parent) when granted and again when used.
// Refusals are FileAccessErrors carrying the zh-CN catalogue text (with its
// display descriptor); codes of the service pass through as their text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

inline constexpr std::string_view M11_OPERATION = "mfa_alignment";
inline constexpr std::string_view M11_PURPOSES[] = {"runtime", "model", "dictionary", "archive", "manifest", "corpus"};
// Purposes picked as folders; the others are files.
inline constexpr std::string_view M11_FOLDER_PURPOSES[] = {"runtime", "corpus"};
inline constexpr std::string_view M11_TRANSCRIPT_SOURCES[] = {"auto", ".lab", ".txt", ".TextGrid"};
inline constexpr std::size_t M11_MAX_CORPUS_ENTRIES = 10'000;
inline constexpr std::size_t M11_MAX_CORPUS_PAIRS = 100;
inline constexpr std::uint64_t M11_MAX_CORPUS_BYTES = 64'000'000;
inline constexpr std::uint64_t M11_MAX_WAV_BYTES = 64'000'000;
inline constexpr std::uint64_t M11_MAX_TRANSCRIPT_BYTES = 2'000'000;
inline constexpr std::uint64_t M11_MAX_DICTIONARY_BYTES = 16'000'000;
inline constexpr std::size_t M11_MAX_RELATIVE_NAME_BYTES = 110;
inline constexpr std::string_view M11_SAVE_PREFIX = "MFA-";
// At most this many file names in a refusal's text; the pairing lists them all.
inline constexpr std::size_t M11_NAMES_IN_REFUSAL = 5;
// The file dialog's filter for the aligner's files.
inline constexpr std::string_view M11_PICK_FILTER = "MFA (*.zip *.dict *.txt *.json);;* (*)";

// Catalogue keys of the refusals.
inline constexpr std::string_view M11_UNSUPPORTED_RESOURCE = "errors.mfa.unsupportedResourceType";
inline constexpr std::string_view M11_FILE_MISSING = "errors.mfa.fileMissing";
inline constexpr std::string_view M11_RESELECT = "errors.mfa.reselectResource";
inline constexpr std::string_view M11_COMPONENT_UNSUPPORTED = "errors.mfa.componentOperationUnsupported";
inline constexpr std::string_view M11_DICTIONARY_EMPTY = "errors.mfa.dictionaryEmpty";
inline constexpr std::string_view M11_DICTIONARY_BUDGET = "errors.mfa.dictionaryBudget";
inline constexpr std::string_view M11_INPUT_TYPE = "errors.mfa.inputTypeInvalid";
inline constexpr std::string_view M11_FILE_BUDGET = "errors.mfa.fileBudget";
inline constexpr std::string_view M11_SOURCE_UNSUPPORTED = "errors.mfa.transcriptionSourceUnsupported";
inline constexpr std::string_view M11_ENTRY_LIMIT = "errors.mfa.directoryEntryLimit";
inline constexpr std::string_view M11_UNIQUE_TRANSCRIPT = "errors.mfa.uniqueTranscript";
inline constexpr std::string_view M11_MISSING_FORMAT = "errors.mfa.missingTranscriptFormat";
inline constexpr std::string_view M11_PAIR_BUDGET = "errors.mfa.fileBudgetOrEmptyTranscription";
inline constexpr std::string_view M11_NAME_BUDGET = "errors.mfa.relativePathEncodingBudget";
inline constexpr std::string_view M11_TASK_LIMIT = "errors.mfa.taskInputLimit";
inline constexpr std::string_view M11_NO_WAV = "errors.mfa.noWav";
inline constexpr std::string_view M11_TASK_TYPE = "errors.mfa.taskTypeInvalid";
inline constexpr std::string_view M11_RESULT_UNAVAILABLE = "errors.mfa.fullResultUnavailable";
inline constexpr std::string_view M11_SELECT_OUTPUT = "errors.lips.selectOutputDirectory";
inline constexpr std::string_view M11_UNSAFE_NAME = "errors.lips.unsafeResultName";
// A saved file that failed its check, when its partial folder was removed,
// and when it could not be.
inline constexpr std::string_view M11_SAVE_REFUSED = "errors.results.integrityFailed";
inline constexpr std::string_view M11_SAVE_PARTIAL = "errors.mfa.saveValidationFailed";
inline constexpr std::string_view M11_UNSUPPORTED = "errors.mfa.unsupportedOperation";

// What a corpus folder holds for pairing: every recording (a WAV in any
// letter case) with the transcripts of its name that the transcript source
// admits, and those transcripts that lie beside no recording of their name.
// A transcript belongs to a recording when both are in one folder and their
// names without the last suffix are equal (letter case counts).
struct CorpusRecording {
    std::filesystem::path wav;
    std::string name;  // relative to the corpus folder, forward slashes
    std::vector<std::filesystem::path> transcripts;
};
struct CorpusSurvey {
    std::vector<CorpusRecording> recordings;      // in path order
    std::vector<std::string> unmatched_transcripts;  // relative names, in path order
};

// Every entry of `root` at every depth, links never followed; more than
// M11_MAX_CORPUS_ENTRIES refuse with the entry-limit text. `source` is one
// of M11_TRANSCRIPT_SOURCES.
CorpusSurvey survey_corpus(const std::filesystem::path& root, std::string_view source);
// The pairing the page shows: {"recordings": WAVs found, "paired": WAVs with
// exactly one usable transcript, "left_out": [{"name", "reason",
// "transcripts"?}]}, reasons "no_transcript", "several_transcripts",
// "empty_transcript", "too_large" (recordings) and "no_recording"
// (transcripts), recordings first.
nlohmann::json corpus_pairing(const CorpusSurvey& survey, const std::filesystem::path& root);

class M11Bridge {
public:
    M11Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);
    M11Bridge(const M11Bridge&) = delete;
    M11Bridge& operator=(const M11Bridge&) = delete;

    // Grants `path` for `purpose`: {id, label, purpose}.
    nlohmann::json grant(std::string_view purpose, const std::filesystem::path& path);
    // The path granted under `id` for `purpose`, verified again.
    std::filesystem::path path(const std::string& id, std::string_view purpose);
    // Dispatches one envelope whose `op` begins with "m11_".
    nlohmann::json invoke(const nlohmann::json& envelope);

private:
    nlohmann::json component(const nlohmann::json& envelope);
    nlohmann::json dictionary(const nlohmann::json& envelope);
    nlohmann::json import_input(const nlohmann::json& envelope);
    nlohmann::json corpus(const nlohmann::json& envelope);
    nlohmann::json pairing(const nlohmann::json& envelope);
    nlohmann::json audio(const nlohmann::json& envelope);
    nlohmann::json log(const nlohmann::json& envelope);
    nlohmann::json save(const nlohmann::json& envelope);
    nlohmann::json job(const std::string& id);

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::filesystem::path>> grants_;
};

}  // namespace zav_desktop
