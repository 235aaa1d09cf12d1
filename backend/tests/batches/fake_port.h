#pragma once
// A job-resources port for the batch service's tests on either back end:
// inputs live in a table in memory, the scheduling transaction is the job
// store's write transaction, and claims run the store's claim step in it.
// It resolves inputs as the real back ends do in what the service relies on:
// a missing, withdrawn or changed asset is input_unavailable (409), and a
// parent result published as an m01-bundle/2 bundle also brings its
// parameter table under the role "parent_table".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/port_stubs.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/job_resources.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace batch_test {

namespace db = zav_worker::db;
using zav_worker::Json;

struct FakeAsset {
    std::string role;
    std::string name;
    std::string sha256;
    bool available = true;
    // For a parent result of a bundle: the id of its parameter table.
    std::optional<std::string> bundle_table;
};

class FakePort final : public port_stubs::AcousticPort, public port_stubs::AdmissionPort {
public:
    explicit FakePort(zav_worker::JobStore& store) : store_(store) { store_.attach_files(this); }
    ~FakePort() override {
        if (store_.files() == this) store_.attach_files(nullptr);
    }

    // A new available asset; answers its reference {asset_id, sha256}.
    Json add(const std::string& role, const std::string& name) {
        const std::string id = zav_worker::random_uuid();
        assets[id] = FakeAsset{role, name, zav_worker::sha256_hex(id), true, std::nullopt};
        return reference(id);
    }
    Json reference(const std::string& id) const {
        return Json{{"asset_id", id}, {"sha256", assets.at(id).sha256}};
    }

    std::optional<db::Row> claim(const std::string& worker_id) override {
        return batch_transaction([&](db::Transaction& tx) { return store_.claim_next(tx, worker_id); });
    }
    zav_worker::ServerAdmissionPort* admission() override { return this; }
    bool web_workspaces() const override { return web; }

    zav_worker::ResolvedInputs validate_batch_input(db::Transaction&, const std::string&, const std::string&,
                                                    const Json& references, double) override {
        ++resolutions;
        zav_worker::ResolvedInputs out;
        for (const auto& [role, ref] : references.items()) {
            if (ref.is_null()) continue;
            const auto found = assets.find(ref.at("asset_id").get<std::string>());
            if (found == assets.end() || !found->second.available || found->second.sha256 != ref.at("sha256") ||
                (role != "parent_result" && found->second.role != role)) {
                throw zav_worker::JobError("input_unavailable");
            }
            out.push_back(resolved(found->first, role));
            if (role == "parent_result" && found->second.bundle_table) {
                out.push_back(resolved(*found->second.bundle_table, std::string(zav_worker::PARENT_TABLE_ROLE)));
            }
        }
        return out;
    }

    void link_batch_inputs(db::Transaction&, const std::string& job_id, const Json& record,
                           const zav_worker::ResolvedInputs& inputs, double) override {
        links.push_back({job_id, record, inputs.size()});
    }

    void read_parameter_reference(db::Transaction&, const std::string&, const std::string&,
                                  const Json& reference) override {
        const auto found = assets.find(reference.at("asset_id").get<std::string>());
        if (found == assets.end() || !found->second.available || found->second.sha256 != reference.at("sha256")) {
            throw zav_worker::JobError("input_unavailable");
        }
    }

    struct Link {
        std::string job_id;
        Json record;
        std::size_t inputs = 0;
    };
    std::map<std::string, FakeAsset> assets;
    std::vector<Link> links;
    int resolutions = 0;
    bool web = false;

protected:
    void run_batch_transaction(const std::function<void(db::Transaction&)>& body) override {
        store_.write_transaction([&](db::Transaction& tx) { body(tx); });
    }

private:
    zav_worker::ResolvedInput resolved(const std::string& id, const std::string& role) const {
        const FakeAsset& a = assets.at(id);
        return zav_worker::ResolvedInput{id, role, a.sha256, std::nullopt, 1000, a.name};
    }

    zav_worker::JobStore& store_;
};

}  // namespace batch_test
