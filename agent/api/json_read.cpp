#include "agent/api/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <locale.h>

#include <nlohmann/json.hpp>

#include "agent/base/text.h"
#include "agent/base/utf8.h"

namespace kestralon {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code of the \uXXXX escape at pos, or none.
std::optional<unsigned> escapeAt(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned code = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int digit = hexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return code;
}

// How far a \uXXXX escape reaches, and whether the parser would refuse it.
struct EscapeStep {
  std::size_t length;  // 12 for a surrogate pair, 6 for one escape
  bool lone;           // a surrogate without its other half
};

// The escape at pos holds code. A high surrogate pairs with a low one right after it; any other
// surrogate stands alone.
EscapeStep surrogateStep(std::string_view text, std::size_t pos, unsigned code) {
  bool high = code >= 0xD800 && code <= 0xDBFF;
  bool low = code >= 0xDC00 && code <= 0xDFFF;
  if (high) {
    auto next = escapeAt(text, pos + 6);
    if (next && *next >= 0xDC00 && *next <= 0xDFFF) return {12, false};
  }
  return {6, high || low};
}

// The parser refuses invalid UTF-8 and unpaired surrogate escapes outright; a service answer with
// one bad byte in a name should still be read, so they become U+FFFD first. Copies only when
// needed.
std::string_view repairText(std::string_view text, std::string& copy) {
  std::size_t done = 0;  // bytes of text already in copy
  bool copied = false;
  auto replace = [&](std::size_t from, std::size_t length, std::string_view with) {
    if (!copied) copy.reserve(text.size() + 16);
    copied = true;
    copy.append(text.substr(done, from - done));
    copy.append(with);
    done = from + length;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      auto code = escapeAt(text, i);
      if (!code) {
        i += 2;  // any other escape, including an escaped backslash
        continue;
      }
      auto escape = surrogateStep(text, i, *code);
      if (escape.lone) replace(i, 6, "\\ufffd");
      i += escape.length;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t rune = 0;
    auto length = utf8At(text, i, rune);
    if (length == 0) {
      replace(i, 1, kReplacement);
      ++i;
    } else {
      i += length;
    }
  }
  if (!copied) return text;
  copy.append(text.substr(done));
  return copy;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the JSON number at the start of text, or 0 when it does not start with one.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// True when a JSON number is beyond the range of a double (a tiny one reads as zero, which is in
// range).
bool overflows(std::string_view number) {
  // A bound on the decimal magnitude first, so that ordinary numbers are converted only once,
  // by the parser.
  std::size_t i = number.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;  // the number is below 10^magnitude
  if (number[i] != '0') {
    while (i < number.size() && isDigit(number[i])) {
      ++magnitude;
      ++i;
    }
  }
  if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    std::int64_t exponent = 0;
    bool negative = number[e + 1] == '-';
    for (std::size_t at = e + 1; at < number.size(); ++at) {
      if (isDigit(number[at]))
        exponent = std::min<std::int64_t>(exponent * 10 + (number[at] - '0'), 1'000'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  if (magnitude <= 308) return false;
  // The parser converts in the C locale's terms whatever the process's locale is; so does this.
  static const locale_t plain = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  std::string copy(number);
  return std::isinf(strtod_l(copy.c_str(), nullptr, plain));
}

// The parser refuses a whole text for one number beyond the range of a double; such a number
// becomes null, which fills no field, as any value of the wrong type would. Copies only when
// needed.
std::string_view numbersInRange(std::string_view text, std::string& copy) {
  std::size_t done = 0;  // bytes of text already in copy
  bool copied = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    auto length = numberLength(text.substr(i));
    if (length == 0) {
      ++i;
      continue;
    }
    if (overflows(text.substr(i, length))) {
      if (!copied) copy.reserve(text.size());
      copied = true;
      copy.append(text.substr(done, i - done));
      copy.append("null");
      done = i + length;
    }
    i += length;
  }
  if (!copied) return text;
  copy.append(text.substr(done));
  return copy;
}

// Equal without regard to letter case; both texts are valid UTF-8 here.
bool foldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    utf8proc_int32_t ra = 0;
    utf8proc_int32_t rb = 0;
    auto la = utf8At(a, i, ra);
    auto lb = utf8At(b, j, rb);
    if (la == 0 || lb == 0) return false;
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
        utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

const Field* findField(const Fields& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.name == key) return &field;
  }
  for (const auto& field : fields) {
    if (foldEqual(field.name, key)) return &field;
  }
  return nullptr;
}

// Reads the parser's events in document order, so that the later of two keys (whatever their
// case) wins, and a later value of the wrong type leaves the earlier one. Values are only staged:
// they reach the record when the whole text has parsed.
class Decoder : public nlohmann::json_sax<json> {
 public:
  explicit Decoder(const Fields& root) : root_(root) {}

  void apply() const {
    for (const auto& assignment : staged_) {
      std::visit([](const auto& pair) { *pair.first = pair.second; }, assignment);
    }
  }

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool value) override { return scalar(Value(value)); }
  bool number_integer(number_integer_t value) override {
    return scalar(Value(static_cast<std::int64_t>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(std::nullopt);
    }
    return scalar(Value(static_cast<std::int64_t>(value)));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& value) override { return scalar(Value(std::move(value))); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override {
    const Fields* inner = nullptr;
    if (skipped_ == 0) {
      if (atRoot_) {
        inner = &root_;
      } else if (pending_ && std::holds_alternative<Fields>(pending_->target)) {
        inner = &std::get<Fields>(pending_->target);
      }
    }
    atRoot_ = false;
    pending_ = nullptr;
    if (inner) {
      open_.push_back(inner);
    } else {
      ++skipped_;
    }
    return true;
  }
  bool key(string_t& name) override {
    if (skipped_ == 0 && !open_.empty()) pending_ = findField(*open_.back(), name);
    return true;
  }
  bool end_object() override {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    pending_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    atRoot_ = false;
    pending_ = nullptr;
    ++skipped_;
    return true;
  }
  bool end_array() override {
    --skipped_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  using Value = std::variant<std::string, bool, std::int64_t>;
  using Assignment = std::variant<std::pair<std::string*, std::string>, std::pair<bool*, bool>,
                                  std::pair<std::int64_t*, std::int64_t>>;

  bool scalar(std::optional<Value> value) {
    atRoot_ = false;
    const Field* field = skipped_ == 0 ? pending_ : nullptr;
    pending_ = nullptr;
    if (!field || !value) return true;
    std::visit(
        [&](const auto& target) {
          using Target = std::decay_t<decltype(target)>;
          // An object's members are read one by one, never from a whole value.
          if constexpr (!std::is_same_v<Target, Fields>) {
            using Type = std::remove_pointer_t<Target>;
            if (auto* given = std::get_if<Type>(&*value)) {
              staged_.emplace_back(std::pair<Type*, Type>(target, std::move(*given)));
            }
          }
        },
        field->target);
    return true;
  }

  const Fields& root_;
  bool atRoot_ = true;
  std::vector<const Fields*> open_;  // objects whose members fill fields, innermost last
  std::size_t skipped_ = 0;          // depth inside values that fill nothing
  const Field* pending_ = nullptr;   // the field the next value goes to
  std::vector<Assignment> staged_;
};

}  // namespace

void decodeInto(std::string_view bytes, const Fields& fields) {
  // A byte order mark is not white space, and a raw NUL is valid nowhere in JSON (the parser
  // would take it for the end of the text).
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) return;
  std::string repaired;
  std::string ranged;
  auto text = numbersInRange(repairText(bytes, repaired), ranged);
  Decoder decoder(fields);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &decoder)) return;
  } catch (const json::exception&) {
    return;
  }
  decoder.apply();
}

}  // namespace kestralon
