// A real FTP server for the tests (pyftpdlib) on a free loopback port, stopped when its object
// goes even when a test fails. Users: "scan"/"s3cret" with a home and a sub-folder "incoming",
// and "reader"/"r3ad" who may only read. Header-only so that the action and program tests can
// use it too.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/mail/mail_servers.h"

namespace vlm::testing::ftp {

inline const std::string kFtpTestDir = std::string(VLM_SOURCE_DIR) + "/tests/platform/ftp";

struct FtpServerOptions {
  const mail::TestCertificates* certificates = nullptr;  // explicit TLS when given
  bool wrongPasv = false;
  long quota = 0;
  std::string host = "127.0.0.1";  // "::1" for IPv6
};

class LocalFtpServer {
 public:
  using Options = FtpServerOptions;

  explicit LocalFtpServer(const Options& options = {}) {
    folder_ = mail::MakeTempDir("ftpd");
    const std::string portFile = folder_ + "/port";
    std::vector<std::string> args{"/usr/bin/python3", kFtpTestDir + "/ftp_server.py",
                                  "--root",           folder_,
                                  "--port-file",      portFile};
    if (options.certificates) {
      args.insert(args.end(), {"--tls", "--cert", options.certificates->certFile, "--key",
                               options.certificates->keyFile});
    }
    if (options.wrongPasv)
      args.push_back("--wrong-pasv");
    args.insert(args.end(), {"--host", options.host});
    if (options.quota > 0)
      args.insert(args.end(), {"--quota", std::to_string(options.quota)});
    const mail::StartedServer started =
        mail::StartServer(std::move(args), portFile, folder_ + "/server.log");
    pid_ = started.pid;
    port_ = started.port;
    EXPECT_NE(port_, 0) << "the FTP server did not start: " << Log();
  }
  ~LocalFtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  LocalFtpServer(const LocalFtpServer&) = delete;
  LocalFtpServer& operator=(const LocalFtpServer&) = delete;

  int port() const { return port_; }
  std::string home() const { return folder_ + "/home"; }
  std::string Log() const { return mail::Slurp(folder_ + "/server.log"); }
  // Every file below the home, relative to it, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
      if (e.is_regular_file())
        found.push_back(std::filesystem::relative(e.path(), home()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vlm::testing::ftp
