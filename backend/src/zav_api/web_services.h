#pragma once
// What the application factory knows of the services of the web deployment
// (registration, ephemeral web workspaces, feedback) and of the shared
// session hosts it owns: only the calls the factory and its lifespan make.
// The services themselves belong to their own subsystems; each implements
// the interface here when it joins the build.
#include <string>

#include "zav_api/storage.h"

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

// The ephemeral web workspaces. Activating the service on a storage binds it
// as that storage's `workspaces()`.
class WorkspaceService : public StorageWorkspaces {
public:
    // The storage the service serves.
    virtual Storage* storage() const = 0;
    // Checks that `owner`'s session (by its cookie hash) has a live
    // workspace holding `project`: StorageError workspace_expired (410) or
    // resource_not_found (404) otherwise.
    virtual void authorize(const std::string& owner, const std::string& session_hash, const std::string& project) = 0;
    // Releases the EGG preview sessions of `host` whose asset is expired,
    // missing or unavailable, or whose workspace expired. `host` is
    // null when the application has no EGG preview host.
    virtual void release_expired_preview(zav_worker::egg_interactive::InteractivePreview* host) = 0;
};

// The feedback conversations; neither entry passes one.
class FeedbackService {
public:
    virtual ~FeedbackService() = default;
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
