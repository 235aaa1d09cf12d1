#pragma once
// Execution of one claimed "mfa_alignment" job on the desktop's local store.
//
// The registered runtime, model and dictionary are verified against the
// job's snapshot (a full fingerprint, served from the digest cache for an
// unchanged runtime), the corpus is laid out under ASCII names in a fresh
// attempt folder under the component root, the aligner runs as a bounded
// child while a heartbeat keeps the lease, and one TextGrid per corpus item
// plus m11-provenance.json are published through the fenced port. The
// attempt folder stays as a diagnostic record registered for expiry.
//
//   m11_executor::execute_claim(store, claimed_row, worker_id, stop);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zav_worker/stop_event.h"
#include "zav_worker/store.h"

namespace zav_worker::m11_executor {

inline constexpr std::uint64_t MAX_TEXTGRID_BYTES = 8'000'000;
inline constexpr std::uint64_t MAX_OUTPUT_BYTES = 64'000'000;
inline constexpr std::uint64_t FREE_SPACE_BYTES = 576'000'000;
inline constexpr std::int64_t COPY_CHUNK_BYTES = 262'144;
inline constexpr std::string_view ADAPTATION = "ADR-M11-001";

// One output name per corpus item: the last path component with its last
// suffix replaced by ".TextGrid", made unique (case-folded) with "_2", "_3"...
// never taking a name another item would take as its own.
std::vector<std::string> textgrid_names(const std::vector<std::string>& corpus_names);

// Bytes an unprivileged writer may still use on the volume holding
// `folder` (0 when it cannot be asked).
std::uint64_t volume_free_bytes(const std::filesystem::path& folder);
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path&)>;

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop);
// The same, asking `free_space` (instead of the volume) how much room the
// attempt folder's volume has left.
void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const FreeSpaceProbe& free_space);

}  // namespace zav_worker::m11_executor
