#include <gtest/gtest.h>

#include "agent/main/quote.h"

namespace kestralon {
namespace {

TEST(Quoted, EscapesExactlyWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Ana", R"("Ana")"},
      {"Ana \"la\" Pérez", R"("Ana \"la\" Pérez")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"Sin conexión", R"("Sin conexión")"},
      {"ñandú ÅÉÎ", R"("ñandú ÅÉÎ")"},
      {"日本", R"("日本")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji: a symbol, printable
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},               // line separator
      {"\xC2\x85", R"("\u0085")"},                   // next line: a control character
      {"\xEE\x80\x80", R"("\ue000")"},               // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},       // private use, plane 15
      {"\xFF", R"("\xff")"},
      {"a\xFE"
       "b",
       R"("a\xfeb")"},
      {"\xC0\x80", R"("\xc0\x80")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},          // cut short
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},
  };
  // Bad bytes are escaped one at a time while valid neighbours stay as they are: the "a" and "b"
  // around \xFE stay, and so does the "A" after a cut-short sequence.
  for (const auto& [in, out] : cases) EXPECT_EQ(quotedText(in), out) << out;
}

}  // namespace
}  // namespace kestralon
