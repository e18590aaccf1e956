// An X display that takes connections and never answers them, on a TCP port of its own.
#pragma once

#include <string>

namespace kestralon::test {

class SilentDisplay {
 public:
  // Listens on 127.0.0.1 at the port of the first free display number from 10 on.
  SilentDisplay();
  ~SilentDisplay();
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  bool listening() const { return fd_ >= 0; }
  // The value of DISPLAY that names it, as "127.0.0.1:N".
  const std::string& name() const { return name_; }
  // True when a client has connected since the start (the connection is left waiting).
  bool connected() const;

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace kestralon::test
