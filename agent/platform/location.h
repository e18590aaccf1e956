// The system location service: a manager with delegate callbacks on the main thread.
#pragma once

#include <memory>
#include <vector>

namespace kestralon::platform {

enum AuthorizationStatus : int {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAlways = 3,
  kAuthorizationWhenInUse = 4,
};

// The location service's error code for denied access.
inline constexpr int kLocationErrorDenied = 1;
inline constexpr double kAccuracyHundredMeters = 100.0;

struct Location {
  double latitude = 0;
  double longitude = 0;
  double horizontalAccuracy = 0;
};

class LocationManager;

class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  virtual void didUpdateLocations(LocationManager& manager, const std::vector<Location>& list) = 0;
  virtual void didFailWithError(LocationManager& manager, int code) = 0;
  virtual void didChangeAuthorization(LocationManager& manager) = 0;
};

// Created and used on the main thread only; its callbacks come on the main thread.
class LocationManager {
 public:
  virtual ~LocationManager() = default;
  virtual void setDelegate(LocationManagerDelegate* delegate) = 0;
  virtual void setDesiredAccuracy(double metres) = 0;
  virtual int authorizationStatus() = 0;
  virtual void requestWhenInUseAuthorization() = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
};

}  // namespace kestralon::platform
