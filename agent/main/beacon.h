// The beacon loop: one presence report every 300 s while signed in.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestralon {

// 300 s; compiled into each executable beside Version, so a benchmark build can shorten it.
extern const std::chrono::milliseconds reportPeriod;
inline constexpr std::chrono::seconds kFixDeadline{25};

// Runs for the life of the process.
void loop();
// Sends one report with the token and records the answer in the state.
void beacon(const std::string& token);

// The loop with another period, ending when keepGoing answers false at the top of a pass
// (tests; a wake signal gets a waiting loop to look again).
void beaconLoop(std::chrono::steady_clock::duration period, const std::function<bool()>& keepGoing);

}  // namespace kestralon
