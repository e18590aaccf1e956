// The launch agent file as it must read, byte for byte.
#pragma once

#include <string>

namespace kestralon::test {

// The file for an executable path already escaped for XML.
inline std::string launchAgentText(const std::string& executableXml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>app.kestralon.agent</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         executableXml +
         "</string></array>\n"
         "<key>RunAtLoad</key><true/>\n"
         "<key>KeepAlive</key><false/>\n"
         "</dict></plist>\n";
}

}  // namespace kestralon::test
