// Mail servers for the tests, stopped when their object goes even when a test fails: a real
// SMTP server (aiosmtpd) on a free loopback port, a throw-away certificate authority made with
// openssl, Python's email package as the reader of what arrived, and a scripted server of our
// own that replays transcripts for faults a real server cannot produce on demand.
// Header-only so that the action and program tests can use it without a library of their own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlm::testing::mail {

inline const std::string kMailTestDir = std::string(VLM_SOURCE_DIR) + "/tests/platform/mail";

inline std::string MakeTempDir(const char* tag) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/vlm-" + tag + "-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a server program (args[0] a path) that writes the port it listens on into portFile
// once it listens, and waits for that; port 0 when it ended first or never wrote one. With a
// logFile its standard error goes there, out of the test output.
struct StartedServer {
  pid_t pid = -1;
  int port = 0;
};
inline StartedServer StartServer(std::vector<std::string> args, const std::string& portFile,
                                 const std::string& logFile = "") {
  StartedServer server;
  server.pid = ::fork();
  if (server.pid == 0) {
    if (!logFile.empty()) {
      std::freopen(logFile.c_str(), "w", stderr);
    }
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 2000 && server.port == 0; ++i) {
    server.port = std::atoi(Slurp(portFile).c_str());
    if (server.port != 0) {
      break;
    }
    int status = 0;
    if (::waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

// Output of a shell command line (stderr folded in) and its exit status.
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output)
    *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Sha256(const std::string& path) {
  std::string out;
  Shell("sha256sum '" + path + "'", &out);
  return out.substr(0, 64);
}

// A CA and a certificate for "localhost" (and 127.0.0.1 when asked) signed by it, in folder.
struct TestCertificates {
  std::string folder, caFile, certFile, keyFile;
  explicit TestCertificates(const std::string& where, bool withIp = false) : folder(where) {
    caFile = folder + "/ca.pem";
    certFile = folder + "/server.pem";
    keyFile = folder + "/server.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string san = withIp ? "DNS:localhost,IP:127.0.0.1" : "DNS:localhost";
    std::string out;
    const int status =
        Shell("cd '" + folder + "' && openssl req -x509 " + ec +
                  " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vellomar Test CA' && "
                  "openssl req " +
                  ec +
                  " -keyout server.key -out server.csr -subj '/CN=localhost' && "
                  "printf 'subjectAltName=" +
                  san +
                  "\\n' > ext.cnf && "
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out server.pem -days 2 -extfile ext.cnf",
              &out);
    EXPECT_EQ(status, 0) << out;
  }
};

// What Python's email package read from a received message.
struct ReadMessage {
  std::map<std::string, std::string> headers;
  std::string body;
  struct Attachment {
    std::string fileName, contentType, sha256;
    long size = 0;
  };
  std::vector<Attachment> attachments;
  int longestLine = 0;
  int defects = -1;
  std::string raw;  // the reader's output, for failure messages
};

// `keepIn`, when given, gets the decoded attachments under their file names.
inline ReadMessage ReadWithPython(const std::string& path, const std::string& keepIn = "") {
  ReadMessage m;
  Shell("/usr/bin/python3 '" + kMailTestDir + "/read_message.py' '" + path + "'" +
            (keepIn.empty() ? "" : " '" + keepIn + "'"),
        &m.raw);
  std::istringstream lines(m.raw);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("header ", 0) == 0) {
      const auto eq = line.find('=');
      m.headers[line.substr(7, eq - 7)] = line.substr(eq + 1);
    } else if (line.rfind("body=", 0) == 0) {
      m.body = line.substr(5);
    } else if (line.rfind("attachment=", 0) == 0) {
      std::istringstream fields(line.substr(11));
      ReadMessage::Attachment a;
      std::string size;
      std::getline(fields, a.fileName, '\t');
      std::getline(fields, a.contentType, '\t');
      std::getline(fields, a.sha256, '\t');
      std::getline(fields, size, '\t');
      a.size = std::atol(size.c_str());
      m.attachments.push_back(a);
    } else if (line.rfind("longest-line=", 0) == 0) {
      m.longestLine = std::atoi(line.c_str() + 13);
    } else if (line.rfind("defects=", 0) == 0) {
      m.defects = std::atoi(line.c_str() + 8);
    }
  }
  return m;
}

// python3-aiosmtpd on a free loopback port, stopped by the destructor.
class LocalSmtpServer {
 public:
  struct Options {
    std::string tls = "none";   // none, starttls, implicit
    std::string auth = "none";  // none, plain-text, tls
    bool authRequired = false;
    std::vector<std::string> excludeMechanisms;
    const TestCertificates* certificates = nullptr;
  };

  explicit LocalSmtpServer(const Options& options) {
    folder_ = MakeTempDir("smtpd");
    out_ = folder_ + "/received";
    std::filesystem::create_directories(out_);
    const std::string portFile = folder_ + "/port";
    std::vector<std::string> args{"/usr/bin/python3",
                                  kMailTestDir + "/smtp_server.py",
                                  "--tls",
                                  options.tls,
                                  "--auth",
                                  options.auth,
                                  "--out",
                                  out_,
                                  "--port-file",
                                  portFile};
    if (options.authRequired)
      args.push_back("--auth-required");
    for (const auto& m : options.excludeMechanisms) {
      args.push_back("--exclude-mechanism");
      args.push_back(m);
    }
    if (options.certificates) {
      args.insert(args.end(), {"--cert", options.certificates->certFile, "--key",
                               options.certificates->keyFile});
    }
    // The server writes its port once it listens.
    const StartedServer started = StartServer(std::move(args), portFile);
    pid_ = started.pid;
    port_ = started.port;
    EXPECT_NE(port_, 0) << "the SMTP server did not start";
  }
  ~LocalSmtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  int port() const { return port_; }
  // The received messages in order of arrival (each "<n>.eml"); the server has written them
  // before it confirmed, so they are complete once the client has its reply.
  std::vector<std::string> Messages() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(out_)) {
      if (e.path().extension() == ".eml")
        found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Sender, recipients, "auth=yes|no", "tls=yes|no".
  std::vector<std::string> Envelope(const std::string& message) const {
    std::istringstream in(Slurp(message.substr(0, message.size() - 4) + ".env"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }

 private:
  std::string folder_, out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Replays a transcript on a loopback port: each step waits for a client line that starts with
// `expect` (empty: nothing, as for the greeting; "<data>" the message up to its final "."),
// then answers `reply` (CR LF ends added per line), or drops the connection ("<drop>") or goes
// silent until the test ends ("<stall>"). Client lines are kept for the test to check.
class ScriptedSmtpServer {
 public:
  struct Step {
    std::string expect;
    std::string reply;
  };

  explicit ScriptedSmtpServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSmtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool finished() const { return finished_; }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0)
        return true;
    }
    return false;
  }
  bool ReadLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      const auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      if (!WaitReadable(fd))
        return false;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void Serve() {
    if (!WaitReadable(listener_))
      return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer, line;
    for (const Step& step : steps_) {
      if (step.expect == "<data>") {
        std::string data;
        while (ReadLine(fd, buffer, line) && line != ".")
          data += line + "\r\n";
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back("<data " + std::to_string(data.size()) + " bytes>");
      } else if (!step.expect.empty()) {
        if (!ReadLine(fd, buffer, line))
          break;
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(line);
        if (line.rfind(step.expect, 0) != 0) {
          ADD_FAILURE() << "expected a line starting with \"" << step.expect << "\", got \"" << line
                        << "\"";
          break;
        }
      }
      if (step.reply == "<drop>" || step.reply == "<stall>") {
        while (step.reply == "<stall>" && !stop_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        finished_ = true;
        ::close(fd);
        return;
      }
      std::string out;
      std::istringstream replies(step.reply);
      for (std::string r; std::getline(replies, r);)
        out += r + "\r\n";
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    // Whatever else the client says is kept, until it closes or the test ends.
    while (ReadLine(fd, buffer, line)) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(line);
    }
    finished_ = true;
    ::close(fd);
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace vlm::testing::mail
