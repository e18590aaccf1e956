// kestralon-devservice: a local Kestralon service for the demo and the tests.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "devservice/service.h"

namespace {

constexpr const char* kUsage = R"(usage: kestralon-devservice [options]
  --port N            port on 127.0.0.1 (0, the default: any free port)
  --accounts FILE     JSON array of {email, password, name, org, allowed, disabled}
  --max-attempts N    failed sign-ins per e-mail before 429 (default 5)
  --lockout-s N       seconds until failed attempts are forgotten (default 60)
  --updates DIR       folder of update archives served below /app/desktop/
  --manifest FILE     JSON answer of GET /app/desktop
  --fault PATH=JSON   a fault for one path (a path ending in / covers the paths below it)
  --tls DIR           serve https with a new self-signed certificate written to DIR/cert.pem
Prints "listening on URL" once it accepts connections.
)";

std::optional<devservice::json> readJSONFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    return devservice::json::parse(text.str());
  } catch (const devservice::json::exception& e) {
    error = path + ": " + e.what();
    return std::nullopt;
  }
}

int fail(const std::string& message) {
  std::cerr << "kestralon-devservice: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devservice::Settings settings;
  int port = 0;
  std::string tlsDir;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return fail(option + " needs a value\n" + kUsage);
    std::string value = argv[++i];
    std::string error;
    try {
      if (option == "--port") {
        port = std::stoi(value);
      } else if (option == "--accounts") {
        auto accounts = readJSONFile(value, error);
        if (!accounts || !devservice::readAccounts(*accounts, settings.accounts, error)) {
          return fail(error);
        }
      } else if (option == "--max-attempts") {
        settings.maxAttempts = std::stoi(value);
      } else if (option == "--lockout-s") {
        settings.lockout = std::chrono::seconds(std::stoi(value));
      } else if (option == "--updates") {
        settings.updatesDir = value;
      } else if (option == "--manifest") {
        settings.manifest = readJSONFile(value, error);
        if (!settings.manifest) return fail(error);
      } else if (option == "--fault") {
        auto equals = value.find('=');
        if (equals == std::string::npos) return fail("--fault expects PATH=JSON");
        devservice::Fault fault;
        auto given = devservice::json::parse(value.substr(equals + 1));
        if (!devservice::readFault(given, fault, error)) return fail(error);
        settings.faults[value.substr(0, equals)] = fault;
      } else if (option == "--tls") {
        tlsDir = value;
      } else {
        return fail("unknown option " + option + "\n" + kUsage);
      }
    } catch (const std::exception& e) {
      return fail(option + ": " + e.what());
    }
  }

  std::unique_ptr<httplib::Server> server;
  std::string scheme = "http";
  if (tlsDir.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    std::string cert, key, error;
    if (!devservice::makeCertificate(tlsDir, cert, key, error)) return fail(error);
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    scheme = "https";
  }
  // Tests hold requests open on purpose (delays, trickles): room for many at once.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_keep_alive_max_count(1000);
  // The header and the body go out in two writes: without this each answer waits for a delayed ACK.
  server->set_tcp_nodelay(true);
  devservice::Service service(std::move(settings));
  service.install(*server);

  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                        : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  std::cout << "listening on " << scheme << "://127.0.0.1:" << bound << std::endl;
  return server->listen_after_bind() ? 0 : 1;
}
