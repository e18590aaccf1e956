// A scriptable location service for tests: its manager's callbacks come on the main thread through
// the main queue, each after the delay the test chose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/platform/dispatch.h"
#include "agent/platform/location.h"

namespace kestralon::test {

// One callback of the location service.
struct FakeEvent {
  enum class Kind { kLocations, kError, kAuthorization };
  Kind kind = Kind::kLocations;
  std::vector<platform::Location> locations;  // kLocations: the list, oldest first
  int value = 0;  // kError: the error code; kAuthorization: the new status
  // Time before the callback is queued for the main thread.
  std::chrono::milliseconds delay{0};
  // Time the main thread then stays busy before making the callback (a late arrival that still
  // comes before work queued after it).
  std::chrono::milliseconds busy{0};
};

FakeEvent fixAfter(std::chrono::milliseconds delay, double lat, double lng, double acc);
FakeEvent emptyListAfter(std::chrono::milliseconds delay);
FakeEvent errorAfter(std::chrono::milliseconds delay, int code);
FakeEvent authorizationAfter(std::chrono::milliseconds delay, int status);

// What the fake has seen so far.
struct FakeCounts {
  int prompts = 0;    // requestWhenInUseAuthorization
  int starts = 0;     // startUpdatingLocation
  int stops = 0;      // stopUpdatingLocation
  int delivered = 0;  // callbacks made
  bool updating = false;
  bool hasDelegate = false;
  double desiredAccuracy = 0;
};

// Made with std::make_shared; its managers keep it alive.
class FakeLocation : public std::enable_shared_from_this<FakeLocation> {
 public:
  ~FakeLocation();

  // A manager driven by this script.
  std::unique_ptr<platform::LocationManager> makeManager();

  // Starts a fresh script: callbacks go through this queue, the authorization is the one given,
  // nothing answers, counts are 0, and events not yet made are dropped.
  void reset(std::shared_ptr<platform::MainQueue> queue, int authorization);
  // Events that every startUpdatingLocation sets off, each after its own delay.
  void onStart(std::vector<FakeEvent> events);
  // The event that requestWhenInUseAuthorization sets off (the user's answer); none: no answer.
  void onPrompt(std::optional<FakeEvent> answer);
  // Sets off an event now, whether updates run or not.
  void deliver(FakeEvent event);

  FakeCounts counts() const;
  // Waits until done(counts()) holds; false after the limit.
  bool waitFor(const std::function<bool(const FakeCounts&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  class Manager;

  void schedule(FakeEvent event);
  void post(const FakeEvent& event, unsigned generation);
  void make(const FakeEvent& event, unsigned generation);  // on the main thread
  void dropPending();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<platform::MainQueue> queue_;
  platform::LocationManager* manager_ = nullptr;
  platform::LocationManagerDelegate* delegate_ = nullptr;
  int authorization_ = platform::kAuthorizationNotDetermined;
  std::vector<FakeEvent> onStart_;
  std::optional<FakeEvent> onPrompt_;
  FakeCounts counts_;
  unsigned generation_ = 0;
  std::mutex timersMutex_;
  std::vector<std::jthread> timers_;
};

// Hands the process's services a main queue and managers of one fake, reset for a new test with
// the authorization given. The locator keeps the first manager it gets for the rest of the
// process, so every test of a process scripts this same fake.
FakeLocation& installFakeLocation(std::shared_ptr<platform::MainQueue> queue, int authorization);

}  // namespace kestralon::test
