#include "agent/platform/linux/secret_keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kestralon::platform {
namespace {

// The longest one keychain call may take. With no keyring to answer (no session bus, a daemon
// that never starts, a hung one) the call fails by then and the caller goes on without it.
constexpr auto kCallLimit = std::chrono::seconds(3);

constexpr char kLabel[] = "Kestralon";

constexpr char kNoKeyring[] = "no keyring answers on the session bus";

const SecretSchema* itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "app.kestralon.agent";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

GHashTable* itemAttributes(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
  return attributes;
}

// The Secret Service on the session bus, for one call.
class Keyring {
 public:
  explicit Keyring(GCancellable* cancel) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, nullptr);
    if (bus_ == nullptr) return;
    // The shared session connection would otherwise end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    service_ = static_cast<SecretService*>(g_initable_new(
        SECRET_TYPE_SERVICE, cancel, nullptr, "g-bus-type", G_BUS_TYPE_SESSION, "g-name",
        "org.freedesktop.secrets", "g-object-path", "/org/freedesktop/secrets", "g-interface-name",
        "org.freedesktop.Secret.Service", "g-flags", G_DBUS_PROXY_FLAGS_NONE, "flags",
        SECRET_SERVICE_NONE, nullptr));
  }
  // The connection is dropped with the last call that holds it, so a later call connects anew.
  ~Keyring() {
    if (service_ != nullptr) g_object_unref(service_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  SecretService* service() const { return service_; }

  // The items of this service and account, locked ones too; the secrets of the others loaded if
  // asked. Nothing is unlocked: a locked item stays locked rather than bring up a password prompt.
  GList* search(const std::string& service, const std::string& account, bool withSecrets,
                GCancellable* cancel) const {
    g_autoptr(GHashTable) attributes = itemAttributes(service, account);
    auto flags = SecretSearchFlags(SECRET_SEARCH_ALL |
                                   (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    return secret_service_search_sync(service_, itemSchema(), attributes, flags, cancel, nullptr);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

void freeItems(GList* items) {
  g_list_free_full(items, g_object_unref);
}

Result<std::string> readItem(const std::string& service, const std::string& account,
                             GCancellable* cancel) {
  Keyring keyring(cancel);
  if (keyring.service() == nullptr) return fail(kNoKeyring);
  GList* items = keyring.search(service, account, true, cancel);
  Result<std::string> value =
      fail(items == nullptr ? "no such item" : "no unlocked item with a value");
  for (GList* at = items; at != nullptr && !value.ok(); at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) continue;
    g_autoptr(SecretValue) secret = secret_item_get_secret(item);
    if (secret == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    value = std::string(bytes, length);
  }
  freeItems(items);
  return value;
}

Status writeItem(const std::string& service, const std::string& account, const std::string& value,
                 GCancellable* cancel) {
  Keyring keyring(cancel);
  if (keyring.service() == nullptr) return fail(kNoKeyring);
  g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
      keyring.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, nullptr);
  // Writing into a locked collection would ask the user for its password.
  if (collection == nullptr) return fail("no default collection");
  if (secret_collection_get_locked(collection)) return fail("the default collection is locked");
  g_autoptr(SecretValue) secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  g_autoptr(GHashTable) attributes = itemAttributes(service, account);
  g_autoptr(SecretItem) item =
      secret_item_create_sync(collection, itemSchema(), attributes, kLabel, secret,
                              SECRET_ITEM_CREATE_REPLACE, cancel, nullptr);
  if (item == nullptr) return fail("the item could not be written");
  return {};
}

Status removeItem(const std::string& service, const std::string& account, GCancellable* cancel) {
  Keyring keyring(cancel);
  if (keyring.service() == nullptr) return fail(kNoKeyring);
  GList* items = keyring.search(service, account, false, cancel);
  Status removed = items != nullptr ? Status() : fail("no such item");
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item) || !secret_item_delete_sync(item, cancel, nullptr))
      removed = fail("an item could not be removed");
  }
  freeItems(items);
  return removed;
}

// Runs the job on a worker and waits for it at most the call limit. Past the limit the job is
// cancelled and left to end by itself (it owns copies of everything it uses), and the call gives
// a failure.
template <typename Outcome>
Outcome bounded(std::function<Outcome(GCancellable*)> job) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Outcome> result;
    GCancellable* cancel = g_cancellable_new();
    ~Shared() { g_object_unref(cancel); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker;
  try {
    worker = std::thread([shared, job = std::move(job)] {
      // The job's bus objects deliver their signals here, never to another thread's loop.
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      Outcome result = job(shared->cancel);
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      std::lock_guard guard(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
      shared->finished.notify_all();
    });
  } catch (const std::system_error& error) {
    return fail(std::string("no worker for the keyring: ") + error.what());
  }
  std::unique_lock lock(shared->mutex);
  if (shared->finished.wait_for(lock, kCallLimit, [&] { return shared->done; })) {
    Outcome result = std::move(*shared->result);
    lock.unlock();
    worker.join();
    return result;
  }
  lock.unlock();
  g_cancellable_cancel(shared->cancel);
  worker.detach();
  return fail("the keyring did not answer in time");
}

}  // namespace

Result<std::string> SecretKeychain::read(const std::string& service, const std::string& account) {
  return bounded<Result<std::string>>(
      [service, account](GCancellable* cancel) { return readItem(service, account, cancel); });
}

Status SecretKeychain::write(const std::string& service, const std::string& account,
                             const std::string& value) {
  if (!fitsItemRecord(service, account, value)) return fail(kTooLarge);
  return bounded<Status>([service, account, value](GCancellable* cancel) {
    return writeItem(service, account, value, cancel);
  });
}

Status SecretKeychain::remove(const std::string& service, const std::string& account) {
  return bounded<Status>(
      [service, account](GCancellable* cancel) { return removeItem(service, account, cancel); });
}

}  // namespace kestralon::platform

extern "C" kestralon::platform::Keychain* kestralon_secret_keychain() {
  return new kestralon::platform::SecretKeychain();
}
