#pragma once
// What the application factory knows of the services of the web deployment
// (registration, ephemeral web workspaces, feedback) and of the shared
// session hosts it owns: only the calls the factory and its lifespan make.
// The services themselves belong to their own subsystems; each implements
// the interface here when it joins the build.
#include <optional>
#include <string>
#include <vector>

#include "zav_worker/storage.h"

namespace zav_worker::egg_interactive {
class InteractivePreview;
}

namespace zav_api {

// Public registration of web accounts.
class RegistrationService {
public:
    virtual ~RegistrationService() = default;
    // The account origin the registration mails link to.
    virtual const std::string& origin() const = 0;
};

// What a signed-in request names, each a lower-case UUID text.
struct WorkspaceTargets {
    std::optional<std::string> project;
    std::optional<std::string> asset;
    std::optional<std::string> job;
    std::optional<std::string> batch;
    bool empty() const { return !project && !asset && !job && !batch; }
};

// A workspace lease as the routes answer it (WorkspaceView), and whether the
// call that produced it created it.
struct WorkspaceLease {
    Json view;
    bool created = false;
};

// The ephemeral web workspaces. Activating the service on a storage binds it
// as that storage's `workspaces()`. The session operations below answer
// StorageError workspace_service_unavailable (503) unless the service
// implements them.
class WorkspaceService : public StorageWorkspaces {
public:
    // The storage the service serves.
    virtual Storage* storage() const = 0;
    // Checks that `owner`'s session (by its cookie hash) has a live
    // workspace holding `project`: StorageError workspace_expired (410) or
    // resource_not_found (404) otherwise.
    virtual void authorize(const std::string& owner, const std::string& session_hash, const std::string& project) = 0;
    // The same for every id a request names: an asset, job or batch is
    // looked up by id and owner and its project checked; an empty set checks
    // only that the session's workspace is live.
    virtual void authorize_targets(const std::string& owner, const std::string& session_hash,
                                   const WorkspaceTargets& targets) {
        authorize(owner, session_hash, targets.project.value_or(std::string()));
    }
    // The session's lease, opened when it has none (`fresh`: also after an
    // earlier one ended).
    virtual WorkspaceLease open(const std::string& owner, const std::string& session_hash, bool fresh);
    // Renews the lease whose id and generation `body` names.
    virtual Json heartbeat(const std::string& owner, const std::string& session_hash, const Json& body);
    // Whether the project routes list and create through the service (the
    // operations below); otherwise they use the account store.
    virtual bool owns_projects() const { return false; }
    // The workspace's projects, newest first.
    virtual std::vector<Json> list_projects(const std::string& owner, const std::string& session_hash);
    // A new project of the workspace (project_limit_reached 409 past the limit).
    virtual Json create_project(const std::string& owner, const std::string& session_hash, const std::string& name);
    // The workspace's oldest project, created as the default project when it has none.
    virtual Json default_project(const std::string& owner, const std::string& session_hash);
    // Closes the session's active workspaces (logout); never fails for a
    // session without one.
    virtual void close(const std::string& owner, const std::string& session_hash);
    // Releases the EGG preview sessions of `host` whose asset is expired,
    // missing or unavailable, or whose workspace expired. `host` is
    // null when the application has no EGG preview host.
    virtual void release_expired_preview(zav_worker::egg_interactive::InteractivePreview* host) = 0;
};

// What the lifespan asks of the feedback conversation service (feedback.h);
// neither entry passes one.
class FeedbackMaintenance {
public:
    virtual ~FeedbackMaintenance() = default;
    // One maintenance pass (trash purge, daily check, one mail delivery).
    virtual void maintain() = 0;
};

// A shared session host the application owns and closes at the end of its
// lifespan (the vocal-tract sessions, ...).
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual void close() = 0;
};

}  // namespace zav_api
