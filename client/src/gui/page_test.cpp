#include "gui/page.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "testsupport/scopes.hpp"

namespace wendlar::gui {
namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The text of the page's one script element.
std::string script_of(std::string_view page) {
    const std::size_t open = page.find("<script");
    const std::size_t body = page.find('>', open) + 1;
    const std::size_t close = page.find("</script>", body);
    return std::string(page.substr(body, close - body));
}

TEST(Page, PlaceholderIsTheNonceOfTheOnlyScript) {
    const std::string_view page = EMBEDDED_PAGE;
    EXPECT_EQ(count(page, PAGE_NONCE_PLACEHOLDER), 1u);
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_NE(page.find("<script nonce=\"__CSP_NONCE__\">"), std::string_view::npos);
    // Sources and style are inlined when the page is built.
    EXPECT_EQ(page.find("@PAGE_"), std::string_view::npos);
}

TEST(Page, StampedPagesCarryAFreshNonceMatchingTheirPolicy) {
    const std::string a = make_script_nonce();
    const std::string b = make_script_nonce();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));

    const std::string page = stamp_page(a);
    EXPECT_EQ(page.size(), EMBEDDED_PAGE.size() + 19);
    EXPECT_EQ(page.find(PAGE_NONCE_PLACEHOLDER), std::string::npos);
    EXPECT_NE(page.find("<script nonce=\"" + a + "\">"), std::string::npos);
    EXPECT_EQ(page_security_policy(a),
              "default-src 'none'; script-src 'nonce-" + a +
                  "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
                  "base-uri 'none'; form-action 'none'");
}

// What the policy would block, or what would let outside text become markup.
TEST(Page, MarkupAndScriptKeepToThePolicy) {
    const std::string_view page = EMBEDDED_PAGE;
    const std::string script = script_of(page);
    std::string markup(page);
    markup.erase(markup.find(script), script.size());

    std::smatch m;
    EXPECT_FALSE(std::regex_search(markup, m, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << m.str();
    EXPECT_EQ(markup.find("javascript:"), std::string::npos);
    // Nothing outside the interface's own routes is referenced.
    EXPECT_FALSE(std::regex_search(markup, m, std::regex(R"((src|href)\s*=\s*"(https?:)?//)"))) << m.str();
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                               "new Function", "setAttribute('on", "javascript:"}) {
        EXPECT_EQ(script.find(banned), std::string::npos) << banned;
    }
}

// The embedded script parses, checked with node where the machine has it.
TEST(Page, ScriptPassesASyntaxCheck) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    test::ScratchDir dir;
    const std::string file = dir / "page.js";
    std::ofstream(file) << script_of(stamp_page(make_script_nonce()));
    const std::string command = "node --check '" + file + "' 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
}

}  // namespace
}  // namespace wendlar::gui
