#pragma once
// Catalogues, PDF bytes and a loopback HTTPS paper host for the paper tests.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_documents/papers.h"

namespace paper_test {

using zav_documents::Json;

// Bytes that begin like a PDF and differ per `name`, `size` bytes long.
std::string pdf_bytes(const std::string& name, std::size_t size = 3000);
// A real PDF of `pages` pages (612 x 792 pt), each showing the words of
// `text` (with the page number) in Helvetica at 24 pt from (72, 700);
// `page_keys` gives each page its boxes (and anything else).
std::string make_pdf(int pages, const std::string& text = "Vowel formants",
                     const std::string& page_keys = "/MediaBox [0 0 612 792]");
// `source` encrypted (AES-256) with a user password, through the qpdf program.
void encrypt_pdf(const std::filesystem::path& source, const std::filesystem::path& target);

// A PDF asset record {path, size, sha256} for `bytes` at `path`.
Json asset_of(const std::string& path, const std::string& bytes);
// A valid preprint record with placeholder assets.
Json preprint(const std::string& id);
// A valid journal record with placeholder assets.
Json journal_paper(const std::string& id, const std::string& doi = "10.1234/abc.5");

// nginx over TLS on loopback serving `root` under /papers/ for the host name
// of zav_documents::BASE_URL; stopped when the object goes.
class PaperHost {
public:
    explicit PaperHost(const std::filesystem::path& root);
    ~PaperHost();
    PaperHost(const PaperHost&) = delete;
    PaperHost& operator=(const PaperHost&) = delete;

    // The base address of the served folder, ending in "/papers/".
    std::string base_url() const;
    // An opener that trusts the host's private authority and maps its name to loopback.
    std::unique_ptr<zav_documents::HttpOpener> opener() const;
    // Requests the host has answered for paths under /papers/ that end in `suffix`.
    int requests_for(const std::string& suffix) const;

private:
    std::string dir_;
    std::string port_;
    std::string ca_;
};

std::string host_name();

}  // namespace paper_test
