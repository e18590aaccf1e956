/*
 * Scripts the platform's location manager for tests. FakeLocation holds the script, the counts and
 * the current delegate under one mutex. Manager is the object handed to the agent: its calls
 * update the counts, wake waiters and schedule the scripted answers. A delayed event waits on its
 * own jthread, is posted to the main queue, and there make calls the delegate. Each event carries
 * the generation current when it was scheduled, so reset can discard everything in flight.
 * FakeLocation must be owned by a shared_ptr, as installFakeLocation does, because managers and
 * queued work hold it through shared_from_this.
 */
#include "tests/support/fake_location.h"

#include <cstdlib>

#include <condition_variable>

#include "agent/platform/platform.h"

namespace kestralon::test {

using platform::LocationManager;
using platform::LocationManagerDelegate;

namespace {

// Sets kind, value and delay only; locations and busy keep FakeEvent's own defaults.
FakeEvent eventAfter(std::chrono::milliseconds delay, FakeEvent::Kind kind, int value = 0) {
  FakeEvent event;
  event.kind = kind;
  event.value = value;
  event.delay = delay;
  return event;
}

}  // namespace

FakeEvent fixAfter(std::chrono::milliseconds delay, double lat, double lng, double acc) {
  auto event = eventAfter(delay, FakeEvent::Kind::kLocations);
  event.locations = {{lat, lng, acc}};
  return event;
}

// A locations event with an empty list.
FakeEvent emptyListAfter(std::chrono::milliseconds delay) {
  return eventAfter(delay, FakeEvent::Kind::kLocations);
}

FakeEvent errorAfter(std::chrono::milliseconds delay, int code) {
  return eventAfter(delay, FakeEvent::Kind::kError, code);
}

FakeEvent authorizationAfter(std::chrono::milliseconds delay, int status) {
  return eventAfter(delay, FakeEvent::Kind::kAuthorization, status);
}

class FakeLocation::Manager : public LocationManager {
 public:
  explicit Manager(std::shared_ptr<FakeLocation> fake) : fake_(std::move(fake)) {}

  // Clears the pointer only if no newer manager has replaced it, so make never calls back through
  // a destroyed manager.
  ~Manager() override {
    std::lock_guard guard(fake_->mutex_);
    if (fake_->manager_ == this) fake_->manager_ = nullptr;
  }

  void setDelegate(LocationManagerDelegate* delegate) override {
    change([&] {
      fake_->delegate_ = delegate;
      fake_->counts_.hasDelegate = delegate != nullptr;
    });
  }

  void setDesiredAccuracy(double metres) override {
    change([&] { fake_->counts_.desiredAccuracy = metres; });
  }

  int authorizationStatus() override {
    std::lock_guard guard(fake_->mutex_);
    return fake_->authorization_;
  }

  void requestWhenInUseAuthorization() override {
    // The answer is copied under the lock and scheduled after it is released, because schedule
    // takes the same non-recursive mutex.
    std::optional<FakeEvent> answer;
    change([&] {
      ++fake_->counts_.prompts;
      answer = fake_->onPrompt_;
    });
    if (answer) fake_->schedule(*answer);
  }

  void startUpdatingLocation() override {
    std::vector<FakeEvent> events;
    change([&] {
      ++fake_->counts_.starts;
      fake_->counts_.updating = true;
      events = fake_->onStart_;
    });
    for (const auto& event : events) fake_->schedule(event);
  }

  void stopUpdatingLocation() override {
    change([&] {
      ++fake_->counts_.stops;
      fake_->counts_.updating = false;
    });
  }

 private:
  template <typename F>
  void change(F&& apply) {
    {
      std::lock_guard guard(fake_->mutex_);
      apply();
    }
    // Waiters are woken after the lock is released, so waitFor's predicate can take it at once.
    fake_->changed_.notify_all();
  }

  std::shared_ptr<FakeLocation> fake_;
};

FakeLocation::~FakeLocation() {
  dropPending();
}

std::unique_ptr<LocationManager> FakeLocation::makeManager() {
  // Only the newest manager receives events.
  auto made = std::make_unique<Manager>(shared_from_this());
  std::lock_guard guard(mutex_);
  manager_ = made.get();
  return made;
}

void FakeLocation::reset(std::shared_ptr<platform::MainQueue> queue, int authorization) {
  {
    std::lock_guard guard(mutex_);
    ++generation_;  // events already queued for the main thread are dropped when they come up
  }
  // Bumping the generation first means a timer already past its wait has its post rejected;
  // dropPending then stops and joins the rest.
  dropPending();
  std::lock_guard guard(mutex_);
  queue_ = std::move(queue);
  authorization_ = authorization;
  onStart_.clear();
  onPrompt_.reset();
  // The manager's own settings outlive a script.
  FakeCounts fresh;
  fresh.updating = counts_.updating;
  fresh.hasDelegate = counts_.hasDelegate;
  fresh.desiredAccuracy = counts_.desiredAccuracy;
  counts_ = fresh;
}

void FakeLocation::onStart(std::vector<FakeEvent> events) {
  std::lock_guard guard(mutex_);
  onStart_ = std::move(events);
}

void FakeLocation::onPrompt(std::optional<FakeEvent> answer) {
  std::lock_guard guard(mutex_);
  onPrompt_ = std::move(answer);
}

void FakeLocation::deliver(FakeEvent event) {
  schedule(std::move(event));
}

FakeCounts FakeLocation::counts() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

bool FakeLocation::waitFor(const std::function<bool(const FakeCounts&)>& done,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns false if the limit passes with done still false. Every change and every delivery
  // notifies, so the predicate sees each new count.
  return changed_.wait_for(lock, limit, [&] { return done(counts_); });
}

void FakeLocation::schedule(FakeEvent event) {
  unsigned generation;
  {
    std::lock_guard guard(mutex_);
    generation = generation_;
  }
  // Delays of zero or less are posted at once, on the calling thread.
  if (event.delay <= std::chrono::milliseconds::zero()) {
    post(event, generation);
    return;
  }
  std::lock_guard guard(timersMutex_);
  timers_.emplace_back([this, event, generation](std::stop_token stop) {
    std::mutex sleeping;
    std::condition_variable_any woken;
    std::unique_lock lock(sleeping);
    // The predicate is always false, so the wait lasts the full delay unless a stop is requested,
    // which dropPending does.
    woken.wait_for(lock, stop, event.delay, [] { return false; });
    if (!stop.stop_requested()) post(event, generation);
  });
}

void FakeLocation::post(const FakeEvent& event, unsigned generation) {
  std::shared_ptr<platform::MainQueue> queue;
  {
    std::lock_guard guard(mutex_);
    if (generation != generation_) return;
    queue = queue_;
  }
  // The lambda holds a shared_ptr, keeping the fake alive until the queued work runs. Nothing is
  // posted when no queue is set.
  if (queue)
    queue->async([self = shared_from_this(), event, generation] { self->make(event, generation); });
}

void FakeLocation::make(const FakeEvent& event, unsigned generation) {
  // busy occupies the main thread before delivery, as a slow callback would.
  if (event.busy > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(event.busy);
  LocationManager* manager;
  LocationManagerDelegate* delegate;
  {
    std::lock_guard guard(mutex_);
    if (generation != generation_) return;
    manager = manager_;
    delegate = delegate_;
    // Authorization changes before the delegate is called, so authorizationStatus read inside
    // didChangeAuthorization returns the new value.
    if (event.kind == FakeEvent::Kind::kAuthorization) authorization_ = event.value;
  }
  // With no manager or no delegate, the event is dropped and not counted as delivered.
  if (!manager || !delegate) return;
  switch (event.kind) {
    case FakeEvent::Kind::kLocations:
      delegate->didUpdateLocations(*manager, event.locations);
      break;
    case FakeEvent::Kind::kError:
      delegate->didFailWithError(*manager, event.value);
      break;
    case FakeEvent::Kind::kAuthorization:
      delegate->didChangeAuthorization(*manager);
      break;
  }
  {
    std::lock_guard guard(mutex_);
    ++counts_.delivered;
  }
  changed_.notify_all();
}

void FakeLocation::dropPending() {
  std::vector<std::jthread> pending;
  {
    std::lock_guard guard(timersMutex_);
    // The threads are destroyed after timersMutex_ is released, so schedule can take the lock
    // while they are being joined.
    pending.swap(timers_);
  }
  // Destroying them asks each to stop and joins it.
}

FakeLocation& installFakeLocation(std::shared_ptr<platform::MainQueue> queue, int authorization) {
  // One fake serves the whole process; later calls reset it and install it again.
  static const auto fake = std::make_shared<FakeLocation>();
  // The locator keeps its manager, and through it this fake, to the end of the process: the
  // fake's timers are ended at exit (before the pointer goes) instead of being left behind.
  [[maybe_unused]] static const bool reaped = [] {
    return std::atexit([] { fake->reset(nullptr, platform::kAuthorizationNotDetermined); }) == 0;
  }();
  fake->reset(queue, authorization);
  // A fresh Platform with only the main queue and the location-manager maker set here, installed
  // as a whole.
  platform::Platform services;
  services.mainQueue = std::move(queue);
  services.makeLocationManager = [] { return fake->makeManager(); };
  platform::installServices(std::move(services));
  return *fake;
}

}  // namespace kestralon::test
