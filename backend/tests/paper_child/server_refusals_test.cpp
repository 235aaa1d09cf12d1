// Every route of the server, asked by a signed-in user with identifiers
// that name nothing and bodies that do not fit: each refusal carries a code
// of ours and no path of the machine (the file store's root, the scratch
// folders beside it, anything else absolute).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/account_fixture.h"
#include "support/path_leaks.h"

namespace account_test {
namespace {

class ServerRefusals : public AccountTest {
protected:
    bool with_jobs() const override { return true; }
};

// The route's pattern with every "{name}" replaced by `value`.
std::string filled(const std::string& pattern, const std::string& value) {
    std::string target;
    for (std::size_t at = 0; at < pattern.size();) {
        const auto open = pattern.find('{', at);
        if (open == std::string::npos) {
            target += pattern.substr(at);
            break;
        }
        target += pattern.substr(at, open - at) + value;
        at = pattern.find('}', open) + 1;
    }
    return target;
}

TEST_F(ServerRefusals, NoRefusalOfAnyRouteNamesAPathOfTheServer) {
    auto alice = signed_in();
    const std::string project =
        body_of(alice.change("POST", "/api/v1/projects", R"({"name": "leaks"})"))["id"].get<std::string>();
    const std::string root = base_.string();
    // Identifiers of nothing, a project of the caller's, and values that
    // look like paths of the machine; bodies empty, wrong and path-laden.
    const std::vector<std::string> identifiers{"9f1c2b7e-0d4a-4e55-9a3c-1b2d3e4f5a6b", project, "..%2F..%2Fetc"};
    const std::vector<std::string> bodies{"", "{}", "not json",
                                          Json{{"name", root + "/x.wav"}, {"project_id", project},
                                               {"path", "/etc/passwd"}, {"operation", "importLocal"}}
                                              .dump()};
    // The sign-out last, so that every other route meets a signed-in user.
    auto routes = app_->router().describe();
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& route) { return route.pattern != "/api/v1/auth/logout"; });
    std::size_t asked = 0;
    for (const auto& route : routes) {
        const std::string method(boost::beast::http::to_string(route.method));
        for (const std::string& id : identifiers) {
            const std::string target = filled(route.pattern, id);
            for (const std::string& body : bodies) {
                const HttpReply reply = method == "GET" ? alice.get(target) : alice.change(method, target, body);
                ++asked;
                std::string seen = reply.body;
                for (const auto& [name, value] : reply.headers) seen += "\n" + name + ": " + value;
                SCOPED_TRACE(method + " " + target + " " + body.substr(0, 60));
                EXPECT_EQ(seen.find(root), std::string::npos) << seen.substr(0, 400);
                if (reply.status >= 400) {
                    EXPECT_EQ(test_support::absolute_paths(reply.body), std::vector<std::string>{})
                        << reply.body.substr(0, 400);
                }
            }
        }
    }
    EXPECT_GT(asked, 100u);
}

TEST(PathLeaks, TheScannerFindsPathsAndLeavesAddressesAndCodesAlone) {
    using test_support::absolute_paths;
    EXPECT_EQ(absolute_paths(R"({"error": "kids_loop.pdf：/srv/zav/zav-papers-1/.zav-import-2.tmp (object 3 0): Loop"})"),
              std::vector<std::string>{"/srv/zav/zav-papers-1/.zav-import-2.tmp"});
    EXPECT_EQ(absolute_paths("open failed: /tmp/a: No such file"), std::vector<std::string>{"/tmp/a"});
    EXPECT_EQ(absolute_paths(R"({"detail": "invalid_request"})"), std::vector<std::string>{});
    EXPECT_EQ(absolute_paths(R"({"url": "/api/v1/jobs/abc", "type": "video/mp4", "root": "我的 PDF"})"),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace account_test
