// GLib has no frame pointers: with the fast unwinder a leak's stack ends at g_malloc, and no
// suppression narrower than the whole library could tell GLib's leaks from ours.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The D-Bus proxy under libsecret's service object loses copies of its name, path and interface
// texts while the object is built, whether or not it is released later. Building it is the only
// place the keychain calls g_initable_new; what our own code allocates through GLib is reported.
// The race detector needs nothing here: tests/sanitizers/tsan.supp covers these libraries.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:g_initable_new\n";
}
