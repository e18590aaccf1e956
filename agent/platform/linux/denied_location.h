// No location service to ask (no system bus, or no module): location services are off, which
// counts as denied for the agent.
#pragma once

#include "agent/platform/location.h"

namespace kestralon::platform {

class DeniedLocationManager : public LocationManager {
 public:
  void setDelegate(LocationManagerDelegate* delegate) override { delegate_ = delegate; }
  void setDesiredAccuracy(double) override {}
  int authorizationStatus() override { return kAuthorizationDenied; }
  void requestWhenInUseAuthorization() override {}
  void startUpdatingLocation() override {}
  void stopUpdatingLocation() override {}

 private:
  LocationManagerDelegate* delegate_ = nullptr;
};

}  // namespace kestralon::platform
