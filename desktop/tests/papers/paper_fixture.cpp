#include "papers/paper_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <cstdio>

#include "support/desktop_support.h"
#include "support/pdf_writer.h"
#include "zav_contracts/sha256.h"

namespace paper_test {

std::string pdf_bytes(const std::string& name, std::size_t size) {
    std::string bytes = "%PDF-1.4\n% " + name + "\n";
    while (bytes.size() < size) bytes += static_cast<char>('a' + bytes.size() % 26);
    bytes.resize(size);
    return bytes;
}

std::string make_pdf(int pages, const std::string& text, const std::string& page_keys) {
    std::vector<std::string> contents;
    for (int page = 0; page < pages; ++page)
        contents.push_back("BT /F1 24 Tf 72 700 Td (" + text + " " + std::to_string(page + 1) + ") Tj ET\n");
    return test_support::pdf_document(contents, page_keys);
}

void encrypt_pdf(const std::filesystem::path& source, const std::filesystem::path& target) {
    const auto done = desktop_test::run_program(
        {"/usr/bin/qpdf", "--encrypt", "reader", "owner", "256", "--", source.string(), target.string()});
    if (done.status != 0) throw std::runtime_error("qpdf --encrypt failed: " + done.errors);
}

Json asset_of(const std::string& path, const std::string& bytes) {
    return Json{{"path", path}, {"size", bytes.size()}, {"sha256", zav_worker::sha256_hex(bytes)}};
}

namespace {

Json base_record(const std::string& id) {
    Json record;
    record["id"] = id;
    record["title"] = "Vowel space of " + id;
    record["titleZh"] = "元音空间 " + id;
    record["authors"] = "A. Author";
    record["version"] = "v1";
    record["translationNote"] = "机器初译，人工校对。";
    record["guide"] = "阅读提示";
    record["publishedAt"] = "2024-03-01";
    record["submittedAt"] = "2024-02-20";
    record["license"] = Json{{"id", "CC-BY-4.0"}, {"url", "https://creativecommons.org/licenses/by/4.0/"}};
    record["original"] = asset_of("p/" + id + "-en.pdf", pdf_bytes(id + "-en"));
    record["translation"] = asset_of("p/" + id + "-zh.pdf", pdf_bytes(id + "-zh"));
    return record;
}

}  // namespace

Json preprint(const std::string& id) {
    Json record = base_record(id);
    record["sourceUrl"] = "https://arxiv.org/abs/2403.01234v2";
    return record;
}

Json journal_paper(const std::string& id, const std::string& doi) {
    Json record = base_record(id);
    record["sourceUrl"] = "https://doi.org/" + doi;
    record["journal"] = Json{{"doi", doi}, {"title", "Journal of Phonetics"}, {"publishedAt", "2024-01-15"}};
    return record;
}

std::string host_name() {
    const std::string base(zav_documents::BASE_URL);
    const auto start = base.find("://") + 3;
    return base.substr(start, base.find('/', start) - start);
}

PaperHost::PaperHost(const std::filesystem::path& root) {
    const auto started = desktop_test::run_program({std::string(ZAV_SOURCE_DIR) + "/scripts/paper-test-host.sh", "start",
                                                    root.string(), host_name(), "--watch",
                                                    std::to_string(::getpid())});
    if (started.status != 0) throw std::runtime_error("paper test host did not start: " + started.errors);
    std::istringstream lines(started.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("dir=")) dir_ = line.substr(4);
        if (line.starts_with("port=")) port_ = line.substr(5);
        if (line.starts_with("ca=")) ca_ = line.substr(3);
    }
    if (dir_.empty() || port_.empty() || ca_.empty()) throw std::runtime_error("paper test host said: " + started.output);
}

PaperHost::~PaperHost() {
    desktop_test::run_program({std::string(ZAV_SOURCE_DIR) + "/scripts/paper-test-host.sh", "stop", dir_});
}

std::string PaperHost::base_url() const { return "https://" + host_name() + ":" + port_ + "/papers/"; }

std::unique_ptr<zav_documents::HttpOpener> PaperHost::opener() const {
    zav_documents::CurlOpenerOptions options;
    options.ca_file = ca_;
    options.resolve.push_back(host_name() + ":" + port_ + ":127.0.0.1");
    return zav_documents::curl_opener(options);
}

int PaperHost::requests_for(const std::string& suffix) const {
    std::ifstream log(dir_ + "/access.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        const auto start = line.find("\"GET ");
        if (start == std::string::npos) continue;
        const auto end = line.find(' ', start + 5);
        if (line.substr(start + 5, end - start - 5).ends_with(suffix)) ++count;
    }
    return count;
}

}  // namespace paper_test
