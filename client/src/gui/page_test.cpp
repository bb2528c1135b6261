/*
 * Checks the embedded page at three levels. The text tests read the page and its modules as
 * strings and look at the nonce, the imports and the banned constructs. The route tests start a
 * server and compare status, headers and body over HTTP. The script tests write the same text to a
 * scratch directory and hand it to node, and are skipped where node is absent. The helpers that
 * cut the script or its nonce out of the page rely on its having one script element, which the
 * first test pins.
 */
#include "gui/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "gui/server.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar::gui {
namespace {

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The text of the page's one script element.
std::string script_of(std::string_view page) {
    const std::size_t open = page.find("<script");
    // The text starts behind the first '>' after the tag's name, so no attribute of the tag may
    // contain that character.
    const std::size_t body = page.find('>', open) + 1;
    const std::size_t close = page.find("</script>", body);
    return std::string(page.substr(body, close - body));
}

TEST(Page, PlaceholderIsTheNonceOfTheOnlyScript) {
    const std::string_view page = EMBEDDED_PAGE;
    EXPECT_EQ(count(page, kPageNoncePlaceholder), 1u);
    EXPECT_EQ(count(page, "<script"), 1u);
    // The exact tag matters beyond this test: script_nonce finds the nonce by the start of this
    // spelling.
    EXPECT_NE(page.find("<script nonce=\"__CSP_NONCE__\" type=\"module\">"), std::string_view::npos);
    // The style is inlined when the page is built.
    EXPECT_EQ(page.find("@PAGE_"), std::string_view::npos);
}

// Every module the page's script and its modules import is one the
// interface serves: the browser would refuse the whole page for one that is
// missing.
TEST(Page, EveryImportIsAnEmbeddedModule) {
    ASSERT_FALSE(EMBEDDED_SCRIPTS.empty());
    std::vector<std::string> sources{script_of(EMBEDDED_PAGE)};
    for (const auto& script : EMBEDDED_SCRIPTS) sources.emplace_back(script.text);
    // Sees only imports written as from '...' in single quotes; one in double quotes, or a bare
    // import without "from", would go unchecked.
    const std::regex specifier(R"(\bfrom '([^']*)')");
    std::size_t imports = 0;
    for (const auto& source : sources) {
        for (auto it = std::sregex_iterator(source.begin(), source.end(), specifier); it != std::sregex_iterator();
             ++it, ++imports) {
            std::string name = (*it)[1];
            // Both spellings come down to the bare file name: "./shell.js" and "/page/shell.js"
            // each become "shell.js", the form used in EMBEDDED_SCRIPTS.
            if (name.starts_with("./"))
                name.erase(0, 2);
            else if (name.starts_with(kScriptPathPrefix))
                name.erase(0, kScriptPathPrefix.size());
            else
                ADD_FAILURE() << "an import from outside the page's modules: " << name;
            EXPECT_TRUE(std::any_of(EMBEDDED_SCRIPTS.begin(), EMBEDDED_SCRIPTS.end(), [&](const EmbeddedScript& e) {
                return e.name == name;
            })) << name;
        }
    }
    // Keeps the test from passing on nothing: if the imports were written in a way the expression
    // misses, the loop would find none to check.
    EXPECT_GE(imports, EMBEDDED_SCRIPTS.size());
}

TEST(Page, StampedPagesCarryAFreshNonceMatchingTheirPolicy) {
    const std::string a = make_script_nonce();
    const std::string b = make_script_nonce();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));

    const std::string page = stamp_page(a);
    // 19 is the 32 digits of the nonce less the 13 characters of the one placeholder.
    EXPECT_EQ(page.size(), EMBEDDED_PAGE.size() + 19);
    EXPECT_EQ(page.find(kPageNoncePlaceholder), std::string::npos);
    EXPECT_NE(page.find("<script nonce=\"" + a + "\" type=\"module\">"), std::string::npos);
    EXPECT_EQ(page_security_policy(a),
              "default-src 'none'; script-src 'nonce-" + a +
                  "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// The nonce of the page's script element.
std::string script_nonce(std::string_view page) {
    const std::string_view open = "<script nonce=\"";
    const std::size_t at = page.find(open);
    // Without the tag the result is empty, which fails the caller's match for 32 hex digits.
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + open.size();
    return std::string(page.substr(from, page.find('"', from) - from));
}

TEST(PageRoutes, EveryPageCarriesItsOwnNonceInPolicyAndScript) {
    gui_testing::ServerThread server;
    const auto port = server.port();
    // Empty at first, so the comparison at the end of the loop means something only in the second
    // round, against the first page's nonce.
    std::string seen;
    for (int i = 0; i < 2; ++i) {
        const auto r = test::http_call(port, "GET", "/?extra=ignored");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        const std::string nonce = script_nonce(r.body);
        ASSERT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
        // The expected policy is built from the nonce found in the body, which ties the header and
        // the script tag of one reply together.
        EXPECT_EQ(r.header("Content-Security-Policy"), page_security_policy(nonce));
        EXPECT_EQ(count(r.body, nonce), 1u);
        EXPECT_EQ(r.body.size(), EMBEDDED_PAGE.size() + 19);
        EXPECT_NE(nonce, seen);
        seen = nonce;
    }
    // HEAD gives the page's status and policy without its body.
    const auto head = test::http_call(port, "HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(head.header("Content-Security-Policy").has_value());
    EXPECT_EQ(test::page_post(port, "/", "").status, 405);
    // The same method and path as above, but a foreign Origin turns the 405 into a 403: the origin
    // is judged before the method.
    EXPECT_EQ(test::http_call(port, "POST", "/", "", {{"Origin", "http://evil.example"}}).status, 403);
}

// The modules come only to a signed-in browser, as script, never cached, and
// only by their own names.
TEST(PageRoutes, ModulesAreServedByNameToTheSignedInBrowser) {
    gui_testing::ServerThread server;
    const auto port = server.port();
    for (const auto& script : EMBEDDED_SCRIPTS) {
        const std::string path = std::string(kScriptPathPrefix) + std::string(script.name);
        const auto r = test::http_call(port, "GET", path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.body, script.text);
        // The same request without the cookie is turned away, so the 200 above depends on being
        // signed in.
        EXPECT_EQ(test::http_call(port, "GET", path, "", test::no_cookie()).status, 401) << path;
    }
    // An unknown name, an empty one, an encoded slash that tries to climb out, and a real name
    // with a further segment: none may reach a module.
    for (const char* path : {"/page/nothing.js", "/page/", "/page/..%2Fpage.html", "/page/shell.js/x"})
        EXPECT_EQ(test::http_call(port, "GET", path).status, 404) << path;
}

TEST(PageRoutes, FaviconIsConstantAndCacheable) {
    gui_testing::ServerThread server;
    const auto a = test::http_call(server.port(), "GET", "/favicon.svg");
    const auto b = test::http_call(server.port(), "GET", "/favicon.svg");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/svg+xml");
    // Unlike the page and the modules, the icon carries no nonce and no "no-store", so a browser
    // may keep it.
    EXPECT_FALSE(a.header("Cache-Control").has_value());
    EXPECT_EQ(a.body, FAVICON_SVG);
    EXPECT_EQ(a.body, b.body);
    EXPECT_NE(a.body.find("viewBox=\"0 0 64 64\""), std::string::npos);
}

// What the policy would block, or what would let outside text become markup.
TEST(Page, MarkupAndScriptKeepToThePolicy) {
    const std::string_view page = EMBEDDED_PAGE;
    const std::string script = script_of(page);
    std::string markup(page);
    // The script is cut out so that the markup checks below do not trip over ordinary code, such
    // as an assignment to a name starting with "on".
    markup.erase(markup.find(script), script.size());
    std::vector<std::pair<std::string, std::string>> scripts{{"the inline script", script}};
    for (const auto& s : EMBEDDED_SCRIPTS) scripts.emplace_back(s.name, s.text);

    std::smatch m;
    // Finds inline handlers such as onclick=, which the policy would not run, as it allows scripts
    // by nonce only. Any word starting with "on" before an equals sign matches too, even in
    // visible text.
    EXPECT_FALSE(std::regex_search(markup, m, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << m.str();
    EXPECT_EQ(markup.find("javascript:"), std::string::npos);
    // Nothing outside the interface's own routes is referenced.
    EXPECT_FALSE(std::regex_search(markup, m, std::regex(R"((src|href)\s*=\s*"(https?:)?//)"))) << m.str();
    for (const auto& [name, text] : scripts) {
        // A plain text search, so a comment that mentions innerHTML fails as well, and so does a
        // call to a function whose name merely ends in "eval".
        for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                   "new Function", "setAttribute('on", "javascript:"}) {
            EXPECT_EQ(text.find(banned), std::string::npos) << name << ": " << banned;
        }
    }
}

// Runs `command`, returning its exit status and what it printed.
std::pair<int, std::string> run_command(const std::string& command) {
    // Error output is joined to the normal output, so what node complains about shows up in the
    // failure message.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns the wait status, not the bare exit code: on Linux an exit with 1 arrives as
    // 256. Compare it with zero only.
    return {::pclose(p), out};
}

// The shell reports a command it cannot find with a nonzero status, so a missing node reads as
// false.
bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

// The page's script and every module parse as modules, checked with node
// where the machine has it.
TEST(PageScript, PassesASyntaxCheck) {
    if (!have_node()) GTEST_SKIP() << "node is not installed";
    test::ScratchDir dir;
    // The page is stamped first, so node checks the script as a browser would get it.
    std::vector<std::pair<std::string, std::string>> scripts{{"entry", script_of(stamp_page(make_script_nonce()))}};
    for (const auto& s : EMBEDDED_SCRIPTS) scripts.emplace_back(s.name, s.text);
    for (const auto& [name, text] : scripts) {
        // The .mjs ending makes node read the file as a module, where import statements are
        // allowed; "shell.js" becomes "shell.js.mjs".
        const std::string file = dir / (name + ".mjs");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before node opens it.
        std::ofstream(file) << text;
        const auto [status, out] = run_command("node --check '" + file + "'");
        EXPECT_EQ(status, 0) << name << ": " << out;
    }
}

// The served page's script driven through its main paths (polling, contacts,
// the conversation's states, sending, media, deletion, the heartbeat, the
// update check) in a browser stand-in: testdata/page_harness.js.
TEST(PageScript, BehavesInABrowserStandIn) {
    if (!have_node()) GTEST_SKIP() << "node is not installed";
    // Found beside this source file by its path at compile time, so the source tree must still be
    // there when the test runs.
    const auto harness = std::filesystem::path(__FILE__).parent_path() / "testdata" / "page_harness.js";
    ASSERT_TRUE(std::filesystem::exists(harness)) << harness;
    test::ScratchDir dir;
    const std::string file = dir / "page.html";
    std::ofstream(file) << stamp_page(make_script_nonce());
    // Mirrors the served paths: the page at the top and its modules under page/, as under
    // kScriptPathPrefix. The directory must exist first, since opening a file does not create it.
    std::filesystem::create_directory(dir / "page");
    for (const auto& s : EMBEDDED_SCRIPTS) std::ofstream(dir / ("page/" + std::string(s.name))) << s.text;
    // A script that hangs is ended after 120 seconds, and timeout then exits with a nonzero
    // status, so the test fails instead of blocking the run. The harness gets the page's path as
    // its argument; the modules flag lets node's vm load modules.
    const auto [status, out] = run_command(
        "timeout 120 node --experimental-vm-modules --no-warnings --max-old-space-size=256 '" + harness.string() +
        "' '" + file + "'");
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace wendlar::gui
