#pragma once
// What the server's recording rows call (module_routes.h): the project
// snapshot of the private file store, the recording jobs' admission and the
// display preview's bounded child.
//
//   ServerRecording recording(storage, jobs);
//   create_app({..., .recording = &recording});
#include "zav_api/module_routes.h"

namespace zav_worker {
class JobStore;
}

namespace zav_api {

class Storage;

class ServerRecording final : public RecordingServices {
public:
    ServerRecording(Storage& storage, zav_worker::JobStore& jobs) : storage_(storage), jobs_(jobs) {}
    Json current(const std::string& owner, const std::string& project) override;
    Json commit(const std::string& owner, const std::string& project, const std::string& asset,
                const std::optional<std::string>& expected) override;
    Json submit(const std::string& owner, const Json& request) override;
    Json render(std::string_view wav, std::int64_t start, std::int64_t end, std::int64_t channel,
                std::int64_t width) override;

private:
    Storage& storage_;
    zav_worker::JobStore& jobs_;
};

}  // namespace zav_api
