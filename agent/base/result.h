#pragma once
// The outcome of a fallible step: a value, or a text that says what went wrong. Success is
// asked with ok(), never read from the text, so an empty error text is still an error.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestralon {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) {
  return Failure{std::move(text)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

  bool ok() const { return state_.index() == 0; }
  // Only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T valueOr(T fallback) const { return ok() ? std::get<0>(state_) : std::move(fallback); }
  // Empty when ok().
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_);
  }

 private:
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return !error_.has_value(); }
  const std::string& error() const {
    static const std::string none;
    return error_ ? *error_ : none;
  }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace kestralon
