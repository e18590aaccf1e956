#include "agent/darwin/locator.h"

#include <chrono>

#include "agent/platform/platform.h"

namespace kestralon {
namespace {

using platform::LocationManager;
using platform::Semaphore;

KSLocator* theLocator = nullptr;  // main thread only; never freed

bool refused(int authorization) {
  return authorization == platform::kAuthorizationRestricted ||
         authorization == platform::kAuthorizationDenied;
}

// What the read-back step copies out of the locator for the waiting request.
struct ReadBack {
  std::int32_t status = kLocateWaiting;
  double lat = 0;
  double lng = 0;
  double acc = 0;
};

void startStep(const std::shared_ptr<Semaphore>& sem) {
  if (!theLocator) theLocator = new KSLocator();
  theLocator->setSem(sem);
  theLocator->setStatus(kLocateWaiting);
  auto mgr = theLocator->mgr();
  // A platform without a manager has no location source: that counts as refused.
  int authorization = mgr ? mgr->authorizationStatus() : platform::kAuthorizationDenied;
  if (refused(authorization)) {
    theLocator->setStatus(kLocateRefused);
    sem->signal();
    return;
  }
  if (authorization == platform::kAuthorizationNotDetermined) mgr->requestWhenInUseAuthorization();
  mgr->startUpdatingLocation();
}

void readBackStep(ReadBack& copy) {
  if (!theLocator) return;
  copy.status = theLocator->status();
  copy.lat = theLocator->lat();
  copy.lng = theLocator->lng();
  copy.acc = theLocator->acc();
  // Callbacks from here on must find no semaphore: this request stops listening.
  theLocator->setSem(nullptr);
  if (auto mgr = theLocator->mgr()) mgr->stopUpdatingLocation();
}

}  // namespace

KSLocator::KSLocator() {
  if (auto& make = platform::services().makeLocationManager) setMgr(make());
  if (auto made = mgr()) {
    made->setDelegate(this);
    made->setDesiredAccuracy(platform::kAccuracyHundredMeters);
  }
  setStatus(kLocateWaiting);
}

void KSLocator::signalWaiting() const {
  if (auto waiting = sem()) waiting->signal();
}

void KSLocator::didUpdateLocations(LocationManager& manager,
                                   const std::vector<platform::Location>& list) {
  if (list.empty()) return;
  const auto& last = list.back();
  setLat(last.latitude);
  setLng(last.longitude);
  setAcc(last.horizontalAccuracy);
  setStatus(kLocateFix);
  manager.stopUpdatingLocation();
  signalWaiting();
}

void KSLocator::didFailWithError(LocationManager& manager, int code) {
  // Other errors (no position yet) leave the request waiting for a fix or its timeout.
  if (code != platform::kLocationErrorDenied) return;
  setStatus(kLocateRefused);
  manager.stopUpdatingLocation();
  signalWaiting();
}

void KSLocator::didChangeAuthorization(LocationManager& manager) {
  // A grant needs nothing: the start step has already started the updates.
  if (!refused(manager.authorizationStatus())) return;
  setStatus(kLocateRefused);
  signalWaiting();
}

KSLocator* locator() {
  return theLocator;
}

std::int32_t ks_locate(double* lat, double* lng, double* acc, std::int32_t timeoutMs) {
  auto queue = platform::services().mainQueue;
  // The start step could never run before the wait ends, nor the read-back at all. Work queued
  // before the loop starts is done when it starts.
  if (!queue || queue->onMainThread() || !queue->serviced()) return kLocateTimedOut;

  auto sem = std::make_shared<Semaphore>();
  queue->async([sem] { startStep(sem); });
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(std::int64_t{timeoutMs} * 1'000'000);
  bool timedOut = !sem->waitUntil(deadline);
  ReadBack copy;
  queue->sync([&copy] { readBackStep(copy); });

  if (timedOut && copy.status == kLocateWaiting) return kLocateTimedOut;
  if (copy.status != kLocateFix) return copy.status;
  *lat = copy.lat;
  *lng = copy.lng;
  *acc = copy.acc;
  return kLocateFix;
}

}  // namespace kestralon
