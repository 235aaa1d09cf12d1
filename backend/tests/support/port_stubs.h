#pragma once
// Bases for fake job-resources ports. A fake overrides the operations its
// test drives; every other operation throws, as an operation a back end does
// not offer would, so that a test reaching one sees the job fail.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/files.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/store.h"

namespace port_stubs {

using zav_worker::Json;
namespace db = zav_worker::db;

[[noreturn]] inline void not_offered(std::string_view operation) {
    throw std::runtime_error("The fake port does not offer " + std::string(operation));
}

// The core part, none of it offered; blocks of the server's size.
class CorePort : public virtual zav_worker::JobResourcesPort {
public:
    std::int64_t block_bytes() const override { return zav_worker::FILE_BLOCK_BYTES; }
    std::optional<db::Row> claim(const std::string&) override { not_offered("claim"); }
    Json output(const zav_worker::JobIdentity&, const std::string&, std::string_view,
                std::optional<std::int64_t>) override {
        not_offered("output");
    }
    Json write(const zav_worker::JobIdentity&, const std::string&, std::int64_t,
               std::span<const std::uint8_t>) override {
        not_offered("write");
    }
    std::vector<std::uint8_t> read_input(const zav_worker::JobIdentity&, const std::string&, std::int64_t,
                                         std::int64_t) override {
        not_offered("read_input");
    }
    void seal(const zav_worker::JobIdentity&, const std::string&) override { not_offered("seal"); }
    Json complete(const zav_worker::JobIdentity&) override { not_offered("complete"); }
    void fail(const zav_worker::JobIdentity&, const std::string&) override { not_offered("fail"); }
};

// The core and the acoustic part, none of it offered.
class AcousticPort : public CorePort, public zav_worker::AcousticResourcesPort {
public:
    void heartbeat(const zav_worker::JobIdentity&) override { not_offered("heartbeat"); }
    std::filesystem::path scratch_path(const zav_worker::JobIdentity&, const std::string&) override {
        not_offered("scratch_path");
    }
    void release_scratch(const zav_worker::JobIdentity&, const std::string&) override {
        not_offered("release_scratch");
    }
    std::filesystem::path scratch_root() const override { not_offered("scratch_root"); }
    zav_worker::ResolvedInputs validate_batch_input(db::Transaction&, const std::string&, const std::string&,
                                                    const Json&, double) override {
        not_offered("validate_batch_input");
    }
    void link_batch_inputs(db::Transaction&, const std::string&, const Json&, const zav_worker::ResolvedInputs&,
                           double) override {
        not_offered("link_batch_inputs");
    }

protected:
    void run_batch_transaction(const std::function<void(db::Transaction&)>&) override {
        not_offered("batch_transaction");
    }
};

// The server-admission part: no file jobs (file_tasks_unavailable, as the
// store answers without one), no web workspaces, no parameter tables.
class AdmissionPort : public zav_worker::ServerAdmissionPort {
public:
    Json submit(const std::string&, const Json&, const std::optional<std::string>&) override {
        throw zav_worker::JobError("file_tasks_unavailable", 503);
    }
    bool web_workspaces() const override { return false; }
    void read_parameter_reference(db::Transaction&, const std::string&, const std::string&, const Json&) override {
        not_offered("read_parameter_reference");
    }
};

}  // namespace port_stubs
