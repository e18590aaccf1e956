#include "agent/platform/linux/geoclue_location.h"

#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestralon::platform {
namespace {

constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";

// GeoClue's accuracy levels. Its street level leaves satellite sources off, so a hundred metres
// asks for the exact one.
std::uint32_t accuracyLevel(double metres) {
  if (metres <= 100) return 8;
  if (metres <= 1000) return 6;
  if (metres <= 20000) return 4;
  return 1;
}

// What refuses the agent: the daemon's own answer for an app it does not allow, or no daemon
// that could answer (missing, or disabled so that it cannot be started).
bool refusal(const GError* error) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return false;
  g_autofree char* name = g_dbus_error_get_remote_error(error);
  std::string text = name;
  return text == "org.freedesktop.DBus.Error.AccessDenied" ||
         text == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         text == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         text.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

bool cancelled(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The main thread's view of the manager: gone once the manager is, so that callbacks still in the
// queue find nobody.
struct MainSide {
  LocationManager* self = nullptr;
  LocationManagerDelegate* delegate = nullptr;
};

class GeoclueLocationManager : public LocationManager {
 public:
  explicit GeoclueLocationManager(MainQueue* queue)
      : queue_(queue),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancellable_(g_cancellable_new()),
        main_(std::make_shared<MainSide>()) {
    main_->self = this;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~GeoclueLocationManager() override {
    main_->self = nullptr;
    g_cancellable_cancel(cancellable_);
    onBus([this] {
      if (watch_ != 0) g_bus_unwatch_name(watch_);
      forgetClient();
      g_main_loop_quit(loop_);
    });
    thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void setDelegate(LocationManagerDelegate* delegate) override { main_->delegate = delegate; }

  void setDesiredAccuracy(double metres) override {
    onBus([this, level = accuracyLevel(metres)] { level_ = level; });
  }

  int authorizationStatus() override {
    int status = authorization_.load();
    // A refusal is asked again in the background: the next request sees whether it still holds.
    if (status == kAuthorizationDenied) onBus([this] { recheck(); });
    return status;
  }

  // GeoClue decides when the client starts.
  void requestWhenInUseAuthorization() override {}

  void startUpdatingLocation() override {
    onBus([this] {
      wanted_ = true;
      begin();
    });
  }

  void stopUpdatingLocation() override {
    onBus([this] {
      wanted_ = false;
      if (active_) stopClient();
    });
  }

 private:
  // Runs work on the bus thread, in order. The work is handed over under a lock of ours rather
  // than GLib's alone, whose locking the race detector cannot see.
  void onBus(std::function<void()> work) {
    {
      std::lock_guard guard(busWorkLock_);
      busWork_.push_back(std::move(work));
    }
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<GeoclueLocationManager*>(data)->runBusWork();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // One invocation, one piece of work, first in first out.
  void runBusWork() {
    std::function<void()> work;
    {
      std::lock_guard guard(busWorkLock_);
      if (busWork_.empty()) return;
      work = std::move(busWork_.front());
      busWork_.pop_front();
    }
    work();
  }

  // Runs a callback of the delegate on the main thread.
  void onMain(std::function<void(LocationManagerDelegate&, LocationManager&)> call) {
    queue_->async([main = main_, call = std::move(call)] {
      if (main->self != nullptr && main->delegate != nullptr) call(*main->delegate, *main->self);
    });
  }

  void setAuthorization(int status) {
    if (authorization_.exchange(status) == status) return;
    onMain([](LocationManagerDelegate& delegate, LocationManager& manager) {
      delegate.didChangeAuthorization(manager);
    });
  }

  bool connected() {
    if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) {
      forgetClient();
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (bus_ != nullptr) return true;
    // A connection of its own: its replies come to this thread's context, whatever else in the
    // process uses the system bus.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return false;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, nullptr);
    if (bus_ == nullptr) return false;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // A daemon that ends takes its client objects along.
    watch_ = g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                            &GeoclueLocationManager::vanished, this, nullptr);
    return true;
  }

  static void vanished(GDBusConnection*, const char*, gpointer self) {
    static_cast<GeoclueLocationManager*>(self)->forgetClient();
  }

  void begin() {
    if (!connected()) {
      setAuthorization(kAuthorizationDenied);
      return;
    }
    if (client_.empty()) {
      if (!askingClient_) getClient();
    } else if (!active_ && !starting_) {
      startClient();
    }
  }

  void recheck() {
    if (!wanted_ && !askingClient_ && !starting_ && !active_) begin();
  }

  void call(const std::string& path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* reply, GAsyncReadyCallback done) {
    g_dbus_connection_call(bus_, kService, path.c_str(), interface, method, parameters, reply,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, done, this);
  }

  void setProperty(const char* name, GVariant* value) {
    call(client_, "org.freedesktop.DBus.Properties", "Set",
         g_variant_new("(ssv)", kClientInterface, name, value), nullptr, nullptr);
  }

  void getClient() {
    askingClient_ = true;
    call("/org/freedesktop/GeoClue2/Manager", "org.freedesktop.GeoClue2.Manager", "GetClient",
         nullptr, G_VARIANT_TYPE("(o)"), &GeoclueLocationManager::gotClient);
  }

  static void gotClient(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (cancelled(error)) return;
    auto* self = static_cast<GeoclueLocationManager*>(data);
    self->askingClient_ = false;
    if (reply == nullptr) {
      // Anything else, such as no answer while no agent speaks for the user, leaves the request
      // to its timeout; the next one asks again.
      if (refusal(error)) self->setAuthorization(kAuthorizationDenied);
      return;
    }
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    self->useClient(path);
  }

  void useClient(const std::string& path) {
    client_ = path;
    updates_ = g_dbus_connection_signal_subscribe(
        bus_, kService, kClientInterface, "LocationUpdated", client_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &GeoclueLocationManager::locationUpdated, this, nullptr);
    // Messages to one peer arrive in order: both are set before the start.
    setProperty("DesktopId", g_variant_new_string(kGeoclueDesktopId));
    setProperty("RequestedAccuracyLevel", g_variant_new_uint32(level_));
    startClient();
  }

  void forgetClient() {
    if (updates_ != 0 && bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_, updates_);
    updates_ = 0;
    client_.clear();
    active_ = false;
    starting_ = false;
  }

  void startClient() {
    starting_ = true;
    call(client_, kClientInterface, "Start", nullptr, nullptr, &GeoclueLocationManager::started);
  }

  static void started(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (cancelled(error)) return;
    auto* self = static_cast<GeoclueLocationManager*>(data);
    self->starting_ = false;
    if (reply == nullptr) {
      if (refusal(error)) {
        self->setAuthorization(kAuthorizationDenied);
      } else {
        // A client the daemon no longer knows: the next request makes a new one.
        self->forgetClient();
      }
      return;
    }
    self->active_ = true;
    self->setAuthorization(kAuthorizationWhenInUse);
    if (!self->wanted_) self->stopClient();
  }

  void stopClient() {
    active_ = false;
    call(client_, kClientInterface, "Stop", nullptr, nullptr, nullptr);
  }

  static void locationUpdated(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
    auto* self = static_cast<GeoclueLocationManager*>(data);
    if (!self->wanted_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
    const char* fresh = nullptr;
    g_variant_get(parameters, "(&o&o)", nullptr, &fresh);
    self->call(fresh, "org.freedesktop.DBus.Properties", "GetAll",
               g_variant_new("(s)", kLocationInterface), G_VARIANT_TYPE("(a{sv})"),
               &GeoclueLocationManager::gotLocation);
  }

  static void gotLocation(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;
    auto* self = static_cast<GeoclueLocationManager*>(data);
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    Location location;
    bool whole = g_variant_lookup(properties, "Latitude", "d", &location.latitude) &&
                 g_variant_lookup(properties, "Longitude", "d", &location.longitude) &&
                 g_variant_lookup(properties, "Accuracy", "d", &location.horizontalAccuracy);
    if (!whole || !self->wanted_) return;
    self->onMain([location](LocationManagerDelegate& delegate, LocationManager& manager) {
      delegate.didUpdateLocations(manager, std::vector<Location>{location});
    });
  }

  MainQueue* queue_;
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancellable_;
  std::shared_ptr<MainSide> main_;  // main thread only
  std::atomic<int> authorization_{kAuthorizationNotDetermined};
  std::thread thread_;
  std::mutex busWorkLock_;
  std::deque<std::function<void()>> busWork_;

  // Bus thread only.
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  guint updates_ = 0;
  std::string client_;
  std::uint32_t level_ = 8;
  bool wanted_ = false;
  bool askingClient_ = false;
  bool starting_ = false;
  bool active_ = false;
};

}  // namespace
}  // namespace kestralon::platform

extern "C" kestralon::platform::LocationManager* kestralon_geoclue_location(
    kestralon::platform::MainQueue* queue) {
  if (queue == nullptr) return nullptr;
  return new kestralon::platform::GeoclueLocationManager(queue);
}
