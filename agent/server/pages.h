// The documents of the sign-in page, built by joining fixed pieces in order.
#pragma once

#include <string>
#include <string_view>

namespace kestralon {

// Replaces exactly & ' < > " by their character references; every other byte stays.
std::string htmlEscape(std::string_view text);

// The whole document: the page frame around one body.
std::string page(std::string_view body);

// The sign-in form; the error paragraph only when the error is not empty.
std::string formHTML(std::string_view email, std::string_view error);

// The answer after a sign-in, from the user and organisation in the agent state.
std::string doneHTML();

// The answer to a visit while signed in.
std::string connectedHTML(std::string_view user);

// The part of the name before its first space (U+0020); the whole name when it has none.
std::string_view firstWord(std::string_view user);

}  // namespace kestralon
