/*
 * Loads libcurl by name at run time, only once per process, resolves each function the HTTP client
 * calls into one process-wide CurlLibrary table, and runs the library's global set-up. Later calls
 * never retry the load: they get the same table pointer or the same recorded failure text. The
 * pointer is published only after every step succeeds, so a caller never sees a partly filled
 * table.
 */
#include "agent/api/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "agent/platform/diagnostic.h"

namespace kestralon {
namespace {

// The interface the headers describe.
constexpr char kSoname[] = "libcurl.so.4";

// Resolves one symbol and casts it to the pointer type of the field it fills; false when the
// library lacks that name.
template <typename Function>
bool find(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  static CurlLibrary library;
  // Stays null if loading, a symbol lookup or the global set-up failed; failure then names the
  // stage.
  static const CurlLibrary* loaded = nullptr;
  static std::string failure;
  // Once for the process, so its failure is logged once however many requests meet it.
  std::call_once(once, [] {
    // Never closed: transfers may run until the process ends.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("the HTTP library ") + kSoname +
                " could not be loaded: " + (why ? why : "no reason given");
      platform::diagnostic(failure);
      return;
    }
    CurlLibrary& l = library;
    // The && chain stops at the first missing name, so earlier fields may be filled while loaded
    // stays null.
    bool found =
        find(handle, "curl_global_init", l.global_init) &&
        find(handle, "curl_easy_init", l.easy_init) &&
        find(handle, "curl_easy_reset", l.easy_reset) &&
        find(handle, "curl_easy_cleanup", l.easy_cleanup) &&
        find(handle, "curl_easy_setopt", l.easy_setopt) &&
        find(handle, "curl_easy_perform", l.easy_perform) &&
        find(handle, "curl_easy_getinfo", l.easy_getinfo) &&
        find(handle, "curl_easy_strerror", l.easy_strerror) &&
        find(handle, "curl_slist_append", l.slist_append) &&
        find(handle, "curl_slist_free_all", l.slist_free_all) && find(handle, "curl_url", l.url) &&
        find(handle, "curl_url_set", l.url_set) && find(handle, "curl_url_get", l.url_get) &&
        find(handle, "curl_url_cleanup", l.url_cleanup) &&
        find(handle, "curl_url_strerror", l.url_strerror) && find(handle, "curl_free", l.free);
    if (!found) {
      failure = std::string("the HTTP library ") + kSoname + " lacks a function the agent calls";
      platform::diagnostic(failure);
      return;
    }
    if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = std::string("the HTTP library ") + kSoname + " could not be set up";
      platform::diagnostic(failure);
      return;
    }
    loaded = &library;
  });
  if (loaded == nullptr) return fail(failure);
  return loaded;
}

}  // namespace kestralon
