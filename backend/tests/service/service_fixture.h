#pragma once
// The service's application and HTTP server in this process, on a loopback
// port, over a real job database, local file store and batch service; its
// event loop runs on a thread of the fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/http_client.h"
#include "support/job_database.h"
#include "zav_api/cli.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/store.h"

namespace service_test {

namespace fs = std::filesystem;
using test_support::HttpReply;
using zav_worker::Json;

// 16-bit mono PCM WAV bytes of `frames` frames of a 220 Hz tone at `rate`.
inline std::string wav_bytes(std::uint32_t frames, std::uint32_t rate = 16000) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    const std::uint32_t data = frames * 2;
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (std::uint32_t n = 0; n < frames; ++n) {
        const double x = 0.3 * std::sin(2 * M_PI * 220.0 * n / rate);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767))));
    }
    return out;
}

class ServiceTest : public ::testing::Test {
protected:
    static constexpr const char* TOKEN = "test-token-0123456789abcdefghijklmnopqrstuvw";

    void SetUp() override {
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        store_ = database_.store(zav_api::LOCAL_SERVICE_MAX_RUNNING);
        files_ = std::make_unique<zav_worker::LocalAcousticFiles>(*store_, root_);
        batches_ = std::make_unique<zav_worker::AcousticBatches>(*store_, *files_);
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        const std::string authority = "127.0.0.1:" + std::to_string(port_);
        zav_api::AppOptions options{.mode = "local",
                                    .job_store = store_.get(),
                                    .local_token = std::string(TOKEN),
                                    .local_origin = "http://" + authority};
        adjust(options);
        app_ = zav_api::create_app(std::move(options));
        guard_ = std::make_unique<zav_api::LoopbackGuard>(*app_, authority, std::string(TOKEN), cleanup_mode());
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *guard_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        server_->stop();
        thread_.join();
        server_.reset();
    }

    virtual bool cleanup_mode() const { return false; }
    // Changes to the application's options before it is built.
    virtual void adjust(zav_api::AppOptions&) {}

    unsigned short port() const { return port_; }
    zav_worker::JobStore& store() { return *store_; }
    zav_worker::LocalAcousticFiles& files() { return *files_; }
    const test_support::JobDatabase& database() const { return database_; }

    std::vector<std::string> headers(bool with_origin) const {
        return test_support::guarded_headers(port_, TOKEN, with_origin);
    }
    HttpReply get(const std::string& target) { return test_support::http_request(port_, "GET", target, headers(false)); }
    HttpReply post(const std::string& target, const std::string& body, bool with_origin = true,
                   std::vector<std::string> extra = {"Content-Type: application/json"}) {
        auto lines = headers(with_origin);
        lines.insert(lines.end(), extra.begin(), extra.end());
        return test_support::http_request(port_, "POST", target, lines, body);
    }
    bool healthy() { return get("/api/v1/health").status == 200; }

private:
    test_support::JobDatabase database_;
    fs::path root_;
    std::unique_ptr<zav_worker::JobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
    std::unique_ptr<zav_worker::AcousticBatches> batches_;
    boost::asio::io_context loop_{1};
    unsigned short port_ = 0;
    std::unique_ptr<zav_api::Application> app_;
    std::unique_ptr<zav_api::LoopbackGuard> guard_;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

inline Json parse(const HttpReply& reply) { return Json::parse(reply.body); }

}  // namespace service_test
