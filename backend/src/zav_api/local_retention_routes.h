#pragma once
// The local retention routes, below /api/v1/jobs and added before the job
// router's routes with a job id: the store's use and policy, a forced
// cleanup, clear-all, and export receipts. They answer only in local mode
// with a local file store (409 local_retention_only otherwise), after the
// job router's caller checks.
#include <cstddef>

#include "zav_api/http/router.h"
#include "zav_api/job_routes.h"
#include "zav_contracts/wire_model.h"

namespace zav_api {

// An export receipt holds 1 to this many asset ids.
inline constexpr std::size_t MAX_EXPORT_RECEIPT_IDS = 3004;
// Receipts are JSON bodies under the job router's 16,384-byte bound: about
// 400 ids fit in one request; the desktop sends larger receipts in parts.

// enabled (truth), days (whole 1..3650), exported_cache_days (whole 1..3650,
// default 1), clean_unused_inputs (truth, default false).
const WireModel& RetentionPolicy();
// assets: 1 to 3004 UUID texts (any usual form).
const WireModel& ExportReceipt();

void mount_local_retention_routes(http::Router& router, const JobRouterContext& context);

}  // namespace zav_api
