// The projects router: an account sees and changes only its own projects.
#include <gtest/gtest.h>

#include "accounts/account_fixture.h"

namespace account_test {
namespace {

// Follows one project through create, list, read and rename, then repeats the reads and the rename
// as bob to show that ownership decides what is found.
TEST_F(AccountTest, CreateListGetRename) {
    auto alice = signed_in();
    auto created = alice.change("POST", "/api/v1/projects", R"({"name": "  Vowels 2026 \t"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto project = body_of(created);
    // The `\t` in the raw string is a JSON escape, so the server receives a real tab and has to
    // trim it along with the spaces.
    EXPECT_EQ(project["name"], "Vowels 2026");
    EXPECT_EQ(created.header("Cache-Control"), "no-store");
    EXPECT_EQ(created.header("Pragma"), "no-cache");
    const std::string id = project["id"];
    ASSERT_EQ(alice.change("POST", "/api/v1/projects", R"({"name": "Second"})").status, 201);

    const auto list = body_of(alice.get("/api/v1/projects"))["projects"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Second");  // newest first
    EXPECT_EQ(body_of(alice.get("/api/v1/projects/" + id))["name"], "Vowels 2026");
    // Any usual spelling of the id finds it.
    std::string upper = id;
    // toupper is undefined for negative values, hence the cast to unsigned char before the call.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(alice.get("/api/v1/projects/" + upper).status, 200);

    // The reply must equal the whole object that the create returned, so a rename to the current
    // name may not change a single field of it.
    const auto same = alice.change("PATCH", "/api/v1/projects/" + id, R"({"name": "Vowels 2026"})");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(body_of(same), project);
    EXPECT_EQ(body_of(alice.change("PATCH", "/api/v1/projects/" + id, R"({"name": "Renamed"})"))["name"], "Renamed");

    // Another account never finds it, neither to read nor to rename.
    auto bob = signed_in("bob");
    EXPECT_EQ(body_of(bob.get("/api/v1/projects/" + id))["detail"], "project_not_found");
    EXPECT_EQ(body_of(bob.change("PATCH", "/api/v1/projects/" + id, R"({"name": "Mine"})"))["detail"],
              "project_not_found");
    EXPECT_EQ(body_of(bob.get("/api/v1/projects"))["projects"].size(), 0u);
    // Read again as alice, because bob's refusal alone would not prove that his PATCH left the
    // name untouched.
    EXPECT_EQ(body_of(alice.get("/api/v1/projects/" + id))["name"], "Renamed");
}

TEST_F(AccountTest, RefusedInputs) {
    auto alice = signed_in();
    struct Case {
        std::string method;
        std::string target;
        std::string body;
    };
    // The third name is 120 spaces and one letter, 121 characters. Trimmed it would be just "a",
    // so the refusal shows that the length limit applies to the name as sent, before trimming.
    const Case invalid[] = {
        {"POST", "/api/v1/projects", R"({"name": "   "})"},
        {"POST", "/api/v1/projects", R"({"name": ""})"},
        {"POST", "/api/v1/projects", R"({"name": ")" + std::string(120, ' ') + R"(a"})"},
        {"POST", "/api/v1/projects", R"({"name": "ok", "extra": 1})"},
        {"POST", "/api/v1/projects", R"({"name": 5})"},
        {"POST", "/api/v1/projects", R"({})"},
        {"GET", "/api/v1/projects/not-a-uuid", ""},
        {"PATCH", "/api/v1/projects/not-a-uuid", R"({"name": "x"})"},
    };
    for (const auto& c : invalid) {
        const auto reply = c.method == "GET" ? alice.get(c.target) : alice.change(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 422) << c.body;
        EXPECT_EQ(body_of(reply)["detail"], "invalid_request") << c.body;
    }
    // 120 characters as sent are allowed.
    EXPECT_EQ(alice.change("POST", "/api/v1/projects", R"({"name": ")" + std::string(120, 'n') + R"("})").status, 201);
    // Bodies are bounded at 16,384 bytes before the route runs.
    const std::string padded = R"({"name": "x")" + std::string(16'384 - 13, ' ') + "}";
    // The opening text has 12 characters and the closing brace is one more, so 16,384 - 13 spaces
    // fill the body to exactly the limit. The padding sits inside the object and stays valid JSON.
    ASSERT_EQ(padded.size(), 16'384u);
    EXPECT_EQ(alice.change("POST", "/api/v1/projects", padded).status, 201);
    // One space more makes 16,385 bytes, and the refusal changes from the route's 422 to 413.
    const auto large = alice.change("POST", "/api/v1/projects", padded + " ");
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(body_of(large)["detail"], "request_too_large");

    auto anonymous = client();
    EXPECT_EQ(body_of(anonymous.get("/api/v1/projects"))["detail"], "authentication_required");
    auto no_csrf = alice;
    // The copy keeps alice's valid session, so the wrong token is the one thing left to refuse.
    no_csrf.csrf = "wrong";
    EXPECT_EQ(body_of(no_csrf.change("POST", "/api/v1/projects", R"({"name": "x"})"))["detail"], "csrf_rejected");
}

TEST_F(AccountTest, HundredProjectsPerOwner) {
    // The first 99 rows go straight into the store, and the route handles the two requests at the
    // boundary.
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(store_->create_project(alice_, "p" + std::to_string(i)));
    auto alice = signed_in();
    EXPECT_EQ(alice.change("POST", "/api/v1/projects", R"({"name": "hundredth"})").status, 201);
    const auto refused = alice.change("POST", "/api/v1/projects", R"({"name": "one too many"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["detail"], "project_limit_reached");
    // Counted in the table itself, so a refused create that still left a row would show up as 101.
    EXPECT_EQ(sql("SELECT count(*) FROM zav_accounts.projects WHERE owner_id = $1::uuid", {alice_}).scalar<std::int64_t>(),
              100);
    // The list returns a full set of 100 in one reply, with no shorter page.
    EXPECT_EQ(body_of(alice.get("/api/v1/projects"))["projects"].size(), 100u);
    // The limit holds per owner.
    EXPECT_TRUE(store_->create_project(bob_, "bob's first"));
}

}  // namespace
}  // namespace account_test
