// The sign-in page documents, byte for byte.
#include "agent/server/pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "agent/base/version.h"
#include "agent/main/state.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

// KESTRALON_SOURCE_DIR points into the source tree, so golden files are found whatever the working
// directory.
std::string goldenPath(const std::string& name) {
  return std::string(KESTRALON_SOURCE_DIR) + "/tests/server/golden/" + name;
}

// Compares with the golden file; KESTRALON_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& document) {
  // In update mode the file is written before it is read, so the comparison below then checks the
  // document against itself.
  if (const char* update = std::getenv("KESTRALON_UPDATE_GOLDEN"); update && *update == '1') {
    test::writeFile(goldenPath(name), document);
  }
  auto golden = test::readFile(goldenPath(name));
  // An empty golden read fails here and shows the path, instead of comparing the document with
  // nothing.
  ASSERT_FALSE(golden.empty()) << goldenPath(name);
  EXPECT_EQ(document, golden) << name;
}

// Writes the shared session under state.lock; TearDown calls it to clear user and org, leaving the
// token "t".
void setSession(const std::string& user, const std::string& org) {
  std::lock_guard guard(state.lock);
  state.token = "t";
  state.user = user;
  state.org = org;
}

class Pages : public testing::Test {
 protected:
  void TearDown() override { setSession("", ""); }
};

TEST_F(Pages, TheEmptyFormDocument) {
  expectGolden("form_empty.html", page(formHTML("", "")));
}

TEST_F(Pages, TheFormWithAnErrorAndAnEmailThatNeedsEscaping) {
  // The email holds all five characters that htmlEscape replaces, and the golden file fixes how
  // they come out.
  expectGolden("form_error.html",
               page(formHTML("<b>ana&'\"@x.mx", "Correo o contraseña incorrectos.")));
}

TEST_F(Pages, TheSuccessDocument) {
  // The user has accented letters, and the organisation has a tag and an ampersand; the golden
  // file fixes their rendering.
  setSession("Ana María López", "Acme <b>Norte</b> & Cía");
  expectGolden("done.html", page(doneHTML()));
}

TEST_F(Pages, TheAlreadyConnectedDocument) {
  expectGolden("connected.html", page(connectedHTML("Ana <i>María</i> López")));
}

// Only &, ', <, >, and " change, the quotes into numeric references. Text that is already escaped
// is escaped again. Non-ASCII text, tabs, newlines, 0xff and NUL bytes pass through unchanged.
TEST(HtmlEscape, ReplacesExactlyFiveCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"&amp;", "&amp;amp;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"", ""},
      {"ñ «Sí» €/=;`\\ \t\n", "ñ «Sí» €/=;`\\ \t\n"},
      {std::string("\xff\x00x", 3), std::string("\xff\x00x", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

// Only the ASCII space ends the word: a tab or a no-break space does not, a leading space gives an
// empty word, and "Ana  López" stops at the first space.
TEST(FirstWord, EndsAtTheFirstSpaceCharacter) {
  struct Case {
    std::string user, first;
  };
  const Case cases[] = {
      {"Ana María López", "Ana"},
      {"Ana", "Ana"},
      {"", ""},
      {" Ana", ""},
      {"Ana\tMaría", "Ana\tMaría"},
      {"Ana\u00a0María", "Ana\u00a0María"},
      {"Ana  López", "Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstWord(c.user), c.first) << c.user;
}

// The err paragraph is absent without an error; with one, it sits after the introduction's last
// sentence and before the form tag.
TEST(FormHTML, TheErrorParagraphStandsBetweenTheIntroductionAndTheFormOnlyWhenThereIsAnError) {
  auto without = formHTML("ana@x.mx", "");
  EXPECT_EQ(without.find("class=\"err\""), std::string::npos);
  auto with = formHTML("ana@x.mx", "Sin conexión. Revisa tu internet e intenta de nuevo.");
  auto intro = with.find("no vuelve a pedirte nada.</p>");
  auto error =
      with.find("<p class=\"err\">Sin conexión. Revisa tu internet e intenta de nuevo.</p>");
  auto form = with.find("<form ");
  ASSERT_NE(error, std::string::npos);
  EXPECT_LT(intro, error);
  EXPECT_LT(error, form);
}

// Whatever email is given, the password input never carries a value attribute. Double quotes in
// the email become &#34;, so injected text stays inside the value attribute.
TEST(FormHTML, TheEmailCannotCloseItsAttributeAndThePasswordNeverHasAValue) {
  for (auto email : {"", "ana@x.mx", "\" autofocus onfocus=\"alert(1)"}) {
    auto form = formHTML(email, "Correo o contraseña incorrectos.");
    auto password = form.find("<input type=\"password\"");
    ASSERT_NE(password, std::string::npos);
    // The tag text runs from the start of the password input to the next ">".
    auto tag = form.substr(password, form.find('>', password) - password);
    EXPECT_EQ(tag.find("value"), std::string::npos) << tag;
  }
  auto form = formHTML("\" onfocus=\"x", "");
  EXPECT_NE(form.find("value=\"&#34; onfocus=&#34;x\""), std::string::npos);
}

// For any body, even an empty one, the document ends with the escaped version right after "v" and
// then the closing tags.
TEST(Page, TheFooterShowsVDirectlyFollowedByTheVersion) {
  for (const auto& body : {formHTML("", ""), connectedHTML("Ana"), std::string()}) {
    auto document = page(body);
    auto expected = "<span>v" + htmlEscape(Version) + "</span></footer></main></body></html>";
    EXPECT_TRUE(document.ends_with(expected)) << document.substr(document.size() - 80);
  }
}

// doneHTML reads user and org from state; its heading greets only the first word, while the
// organisation appears whole.
TEST_F(Pages, TheSuccessPageGreetsTheFirstWordAndNamesTheWholeOrganisation) {
  setSession("Ana María López", "Kestralon S.A.");
  auto done = doneHTML();
  EXPECT_TRUE(done.starts_with("<h1>Listo, Ana</h1>")) << done;
  EXPECT_NE(done.find("<b>Kestralon S.A.</b>"), std::string::npos);
  EXPECT_NE(connectedHTML("Ana María López").find("<p>Ana María López: Kestralon sigue"),
            std::string::npos);
}

}  // namespace
}  // namespace kestralon
