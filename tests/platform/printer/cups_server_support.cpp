/*
 * Runs a private cupsd for tests and queries it. Start makes a temporary folder with cupsd's
 * configuration and subfolders, forks the server under an unprivileged account, waits until its
 * Unix socket accepts a connection, then points later commands and this process's libcups at that
 * socket. The destructor stops the process and removes the folder. Client, AddQueue and the job
 * queries all go to that one server, and AddQueue keeps a cache of compiled PPDs per driver.
 * RenderWithGhostscript turns a printed file's first page into grey pixels that RenderedPage
 * searches for dark areas.
 */
#include "tests/platform/printer/cups_server_support.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/command.h"

namespace vlm::testing {

namespace fs = std::filesystem;

namespace {

// Probes by connecting once and closing at once; true only if something is listening on the socket
// path.
bool Answers(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so the path stays
  // NUL-terminated; a longer path is cut short.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Root's cupsd would run its filters as lp and refuses "User root"; run it as nobody instead.
struct Account {
  uid_t uid;
  gid_t gid;
};
// When not running as root, the current effective user and group are used as they are. As root,
// nobody's ids are used, or none when no such account exists.
std::optional<Account> UnprivilegedAccount() {
  if (::geteuid() != 0) {
    return Account{::geteuid(), ::getegid()};
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    return std::nullopt;
  }
  return Account{nobody->pw_uid, nobody->pw_gid};
}

}  // namespace

std::unique_ptr<CupsServer> CupsServer::Start(std::string* error) {
  // `error` must not be null. Returning null here also destroys any server already made, and its
  // destructor removes the folder.
  const auto fail = [&](const std::string& why) -> std::unique_ptr<CupsServer> {
    *error = why;
    return nullptr;
  };
  const std::optional<Account> account = UnprivilegedAccount();
  if (!account) {
    return fail("no unprivileged account to run cupsd as");
  }
  // Run as another account, cupsd must reach its folder: a test's own TMPDIR may be closed.
  const char* tmp = ::geteuid() == 0 ? nullptr : std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vlm-cupsd-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so templ becomes the folder's real path.
  if (::mkdtemp(templ.data()) == nullptr) {
    return fail("cannot make the server's folder");
  }
  std::unique_ptr<CupsServer> server(new CupsServer());
  server->folder_ = templ;
  server->socket_ = templ + "/cups.sock";
  const std::string& f = server->folder_;
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log", "ppd", "ssl", "out"}) {
    fs::create_directories(f + "/" + sub);
  }
  {
    std::ofstream files(f + "/cups-files.conf");
    files << "ServerRoot " << f << "\nRequestRoot " << f << "/spool\nTempDir " << f
          << "/spool/tmp\nCacheDir " << f << "/cache\nStateDir " << f << "/state\nAccessLog " << f
          << "/log/access_log\nErrorLog " << f << "/log/error_log\nPageLog " << f
          << "/log/page_log\nPrintcap " << f << "/printcap\nFileDevice Yes\n"
          << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\n";
    // SystemGroup is written only when the account's group id has a name.
    const group* g = ::getgrgid(account->gid);
    if (g != nullptr) {
      files << "SystemGroup " << g->gr_name << "\n";
    }
    std::ofstream conf(f + "/cupsd.conf");
    // cupsd listens only on the socket inside its folder, with no network port.
    conf << "Listen " << server->socket_ << "\nLogLevel info\nBrowsing No\nWebInterface No\n"
         << "DefaultAuthType None\nPreserveJobFiles Yes\nPreserveJobHistory Yes\n"
         << "MaxJobs 0\n<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
         << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
  }
  if (::geteuid() == 0) {
    // As root, the whole tree goes to the unprivileged account so that cupsd can write there after
    // dropping rights; lchown leaves symlink targets alone.
    for (const auto& entry : fs::recursive_directory_iterator(f)) {
      ::lchown(entry.path().c_str(), account->uid, account->gid);
    }
    ::chown(f.c_str(), account->uid, account->gid);
  }
  const std::string conf = f + "/cupsd.conf";
  const std::string files = f + "/cups-files.conf";
  const std::string log = f + "/log/cupsd.out";
  const pid_t pid = ::fork();
  if (pid < 0) {
    return fail("cannot start cupsd");
  }
  // In the child, output goes to cupsd.out, which Start reads back if cupsd ends early.
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::setsid();
    // Groups first, then group id, then user id: after setuid the process could no longer change
    // its group. Exit code 126 marks a failed change of user and 127 a failed exec.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
                             ::setuid(account->uid) != 0)) {
      ::_exit(126);
    }
    // Set after the change of user, which would clear it: cupsd ends with the test program,
    // however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  server->pid_ = pid;
  // Up to 1000 tries 10 ms apart, about 10 seconds, ended early if the child has already exited.
  for (int i = 0; i < 1000 && !Answers(server->socket_); ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, so the destructor must not signal that pid.
      server->pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return fail("cupsd ended at start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!Answers(server->socket_)) {
    return fail("cupsd does not answer on " + server->socket_);
  }
  ::setenv("CUPS_SERVER", server->socket_.c_str(), 1);
  cupsSetServer(server->socket_.c_str());
  return server;
}

// SIGTERM first, then up to 500 checks 10 ms apart (about 5 seconds) before SIGKILL and a blocking
// wait, so the child is always reaped. Setting VLM_KEEP_CUPSD keeps the folder for inspection.
CupsServer::~CupsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ignored;
  if (!folder_.empty() && std::getenv("VLM_KEEP_CUPSD") == nullptr) {
    fs::remove_all(folder_, ignored);
  }
}

int CupsServer::Client(const std::string& commandLine, std::string* output) const {
  // The CUPS_SERVER assignment comes before the command line, so the command run through Run talks
  // to this server.
  const CommandResult result = Run("CUPS_SERVER=" + Quote(socket_) + " " + commandLine);
  if (output != nullptr) {
    *output = result.output;
  }
  return result.exitCode;
}

std::string CupsServer::AddQueue(const std::string& name, const std::vector<std::string>& options,
                                 const std::string& ppd) {
  // The driver's PPD is compiled once per server (most of a queue's set-up time); later queues
  // of the same driver get a copy of it.
  const auto compiled = compiledPpds_.find(ppd);
  // A cached copy goes to lpadmin as a PPD file with -P; otherwise the driver is named as a model
  // with -m.
  const std::string model =
      compiled != compiledPpds_.end() ? " -P " + Quote(compiled->second) : " -m " + Quote(ppd);
  std::string line =
      "lpadmin -p " + Quote(name) + " -E -v " + Quote("file://" + OutputFile(name)) + model;
  for (const std::string& option : options) {
    line += " -o " + Quote(option);
  }
  std::string output;
  if (Client(line + " 2>&1", &output) != 0) {
    return output;
  }
  // The queue's PPD is copied from the ppd subfolder only when the queue was made without options,
  // so a cached PPD carries no other queue's option defaults. The map's size numbers the copies so
  // their names never repeat. If the copy fails, the cache is unchanged and the next queue of that
  // driver compiles again.
  if (compiled == compiledPpds_.end() && options.empty()) {
    const std::string copy = folder_ + "/compiled-" + std::to_string(compiledPpds_.size()) + ".ppd";
    std::error_code failed;
    fs::copy_file(folder_ + "/ppd/" + name + ".ppd", copy, failed);
    if (!failed) {
      compiledPpds_[ppd] = copy;
    }
  }
  return {};
}

std::string CupsServer::OutputFile(const std::string& queue) const {
  return folder_ + "/out/" + queue + ".ps";
}

std::vector<std::string> CupsServer::SpooledDocuments() const {
  std::vector<std::string> documents;
  for (const auto& entry : fs::directory_iterator(folder_ + "/spool")) {
    const std::string name = entry.path().filename();
    // Only entries whose names start with 'd' and have more characters count as documents; the
    // list is sorted by path.
    if (name.size() > 1 && name[0] == 'd') {
      documents.push_back(entry.path());
    }
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

std::vector<int> CupsServer::Jobs() const {
  cups_job_t* jobs = nullptr;
  // CUPS_WHICHJOBS_ALL includes completed jobs, which PreserveJobHistory keeps.
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(jobs[i].id);
  }
  cupsFreeJobs(count, jobs);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> CupsServer::JobTitles() const {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  std::vector<std::pair<int, std::string>> found;
  for (int i = 0; i < count; ++i) {
    found.emplace_back(jobs[i].id, jobs[i].title != nullptr ? jobs[i].title : "");
  }
  cupsFreeJobs(count, jobs);
  // Pairs sort by id first, so titles come in the order of Jobs(); a job without a title gives an
  // empty string.
  std::sort(found.begin(), found.end());
  std::vector<std::string> titles;
  for (auto& [id, title] : found) {
    titles.push_back(title);
  }
  return titles;
}

bool CupsServer::WaitUntilIdle(int seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    cups_job_t* jobs = nullptr;
    // Only pending and processing jobs count here; the list is freed at once, because only its
    // size matters.
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(count, jobs);
    if (count == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Rows are scanned top to bottom: left and right take the least and greatest dark x, top the first
// dark row and bottom the last. Dark pixels at (2, 1) and (5, 3) give left 2, top 1, right 5,
// bottom 3.
RenderedPage::Box RenderedPage::DarkBox() const {
  Box box;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (Dark(x, y)) {
        box.left = box.left < 0 ? x : std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = box.top < 0 ? y : box.top;
        box.bottom = y;
      }
    }
  }
  return box;
}

std::string RenderWithGhostscript(const std::string& file, int dpi, RenderedPage& page) {
  const std::string pgm = file + ".pgm";
  // Only page 1 is rendered, as raw 8-bit PGM, into a file beside the input.
  const CommandResult result =
      Run("gs -q -dSAFER -dBATCH -dNOPAUSE -dFirstPage=1 -dLastPage=1 -sDEVICE=pgmraw -r" +
          std::to_string(dpi) + " -o " + Quote(pgm) + " " + Quote(file) + " 2>&1");
  if (result.exitCode != 0) {
    return "gs failed: " + result.output;
  }
  std::ifstream in(pgm, std::ios::binary);
  // Header fields, with Ghostscript's comment lines between them.
  const auto field = [&in]() {
    std::string token;
    // A token starting with '#' begins a comment, and the rest of its line is skipped.
    while (in >> token && token[0] == '#') {
      std::getline(in, token);
    }
    return token;
  };
  const std::string magic = field();
  page.width = std::atoi(field().c_str());
  page.height = std::atoi(field().c_str());
  const int maxValue = std::atoi(field().c_str());
  // Skips the single whitespace byte after the maximum value, where the binary pixels begin.
  in.get();
  // A maximum of 255 means one byte per pixel, which the read below relies on.
  if (magic != "P5" || page.width <= 0 || page.height <= 0 || maxValue != 255) {
    return "gs wrote no usable grey page";
  }
  page.pixels.resize(static_cast<size_t>(page.width) * page.height);
  in.read(reinterpret_cast<char*>(page.pixels.data()),
          static_cast<std::streamsize>(page.pixels.size()));
  if (!in) {
    return "the rendered page is short";
  }
  return {};
}

}  // namespace vlm::testing
