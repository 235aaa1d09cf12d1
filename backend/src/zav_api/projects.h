#pragma once
// The projects of a signed-in account, under /api/v1/projects: list, create
// (at most PROJECT_LIMIT per owner), get and rename. Every store call names
// the session's user as the owner, so another account's project is never
// found. Outside server mode the guards answer 404 account_not_available.
#include "zav_api/auth.h"
#include "zav_api/http/router.h"

namespace zav_api {

void create_project_router(http::Router& router, const AccountContext& accounts);

}  // namespace zav_api
