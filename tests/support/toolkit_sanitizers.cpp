// The toolkit's libraries are not built for the sanitizers: their caches live as long as the
// process, and their own locks are invisible to the race detector. Reports from them are not
// about this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libatk\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so\ncalled_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
         "race_top:libfontconfig.so\nrace_top:libglib-2.0.so\nrace_top:libgobject-2.0.so\nrace_top:"
         "libgio-2.0.so\n"
         "race_top:libgtk-3.so\nrace_top:libgdk-3.so\nrace_top:libpango\nrace_top:libcairo\nmutex:"
         "libgdk-3.so\n";
}
