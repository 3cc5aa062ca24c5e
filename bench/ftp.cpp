// Our FTP client against curl, both uploading the same ten 5 MB files to the same local
// pyftpdlib in the same run, one connection per file as the FTP action does.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/scratch.h"
#include "platform/ftp/ftp_client.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder named with this process's id, holding the local files and the server's root.
std::string folder;
std::vector<std::string> files;
// Stays 0 until the server has written its port file.
int port = 0;
// -1 means no server was started; TearDown only signals a positive pid.
pid_t serverPid = -1;
constexpr int kFiles = 10;

// Each file's size; a small one in the short mode.
std::size_t FileBytes() {
  // 5 << 20 is 5,242,880 bytes; shifted right by 4 it gives 327,680 bytes in the short mode.
  return vlm::bench::ShortMode() ? 5 << 20 >> 4 : 5 << 20;
}

// Fills the string 8 bytes at a time from a generator seeded with seed, so the same seed gives the
// same bytes; bytes past the last whole 8 stay zero, though both sizes used here are multiples of
// 8.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

bool SetUp() {
  folder = (fs::temp_directory_path() / ("vlm-bench-ftp-" + std::to_string(getpid()))).string();
  fs::create_directories(folder + "/local");
  for (int i = 1; i <= kFiles; ++i) {
    // An extra 0 is added below 10, so file 1 is Scan-001.pdf and file 10 is Scan-010.pdf.
    files.push_back(folder + "/local/Scan-0" + (i < 10 ? "0" : "") + std::to_string(i) + ".pdf");
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the server starts.
    std::ofstream(files.back(), std::ios::binary)
        << RandomBytes(FileBytes(), static_cast<unsigned>(i));
  }
  const std::string portFile = folder + "/port";
  serverPid = fork();
  // In the child: stderr goes to /dev/null and python3 runs the test server; _exit(127) ends the
  // child if execl fails, so it never goes on into the parent's code.
  if (serverPid == 0) {
    const std::string script = std::string(VLM_SOURCE_DIR) + "/tests/platform/ftp/ftp_server.py";
    std::freopen("/dev/null", "w", stderr);
    execl("/usr/bin/python3", "python3", script.c_str(), "--root", folder.c_str(), "--port-file",
          portFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls up to 1000 times, 10 ms apart, about ten seconds; while the file is missing or empty the
  // read fails and leaves port at 0.
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(portFile);
    in >> port;
    if (port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port != 0;
}

// SIGTERM then waitpid, so the server is reaped before its folder is removed.
void TearDown() {
  if (serverPid > 0) {
    kill(serverPid, SIGTERM);
    waitpid(serverPid, nullptr, 0);
  }
  fs::remove_all(folder);
}

// Empties the server's folder; false unless it held every file whole.
bool ClearReceived() {
  int whole = 0;
  for (const auto& e : fs::directory_iterator(folder + "/home/incoming")) {
    whole += fs::file_size(e.path()) == FileBytes() ? 1 : 0;
    fs::remove(e.path());
  }
  return whole == kFiles;
}

void BM_Upload50MB_Ours(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& path : files) {
      // A new client per file: connect, log in, change to incoming and upload under the local file
      // name; any failing step ends the benchmark with the client's last error.
      vlm::ftp::FtpClient client;
      if (!client.Connect("127.0.0.1", port) || !client.Login("scan", "s3cret") ||
          !client.ChangeDirectory("incoming") ||
          !client.Upload(path, fs::path(path).filename().string())) {
        state.SkipWithError(client.LastError().c_str());
        return;
      }
      client.Logout();
      client.Disconnect();
    }
    // Checking and clearing the received files is kept out of the timing.
    state.PauseTiming();
    if (!ClearReceived()) {
      state.SkipWithError("not every file arrived whole");
      return;
    }
    state.ResumeTiming();
  }
  // For example, five iterations of 10 files of 5,242,880 bytes give 262,144,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * FileBytes()));
}

void BM_Upload50MB_Curl(benchmark::State& state) {
  // One curl per file, as one connection per file.
  std::vector<std::string> commands;
  // The commands are built before timing; -T with a trailing slash in the URL makes curl keep the
  // local file name.
  for (const std::string& path : files) {
    commands.push_back("curl -s -S --ftp-pasv -u scan:s3cret -T '" + path +
                       "' ftp://127.0.0.1:" + std::to_string(port) + "/incoming/");
  }
  for (auto _ : state) {
    for (const std::string& command : commands) {
      // Any nonzero status from the shell or curl counts as failure.
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("curl failed");
        return;
      }
    }
    state.PauseTiming();
    if (!ClearReceived()) {
      state.SkipWithError("not every file arrived whole");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * FileBytes()));
}

}  // namespace

int main(int argc, char** argv) {
  // Ours and the other program in turn, five times each (once in the short mode).
  for (auto function : {BM_Upload50MB_Ours, BM_Upload50MB_Curl}) {
    // Ours is registered first, so it runs before curl.
    benchmark::RegisterBenchmark(
        function == BM_Upload50MB_Ours ? "BM_Upload50MB_Ours" : "BM_Upload50MB_Curl", function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(vlm::bench::ShortMode() ? 1 : 5);
  }
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize, so the benchmark flags have already been taken out of argv.
  if (!SetUp()) {
    std::fprintf(stderr, "bench_ftp: the files or the local FTP server could not be set up\n");
    TearDown();
    return 1;
  }
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nRatios (time of the first over time of the second; 1.0 or more: ours no slower):\n");
  // Curl's time over ours, so 1.0 or more means ours is no slower.
  reporter.PrintRatio("50 MB in 10 files to pyftpdlib: curl -T / ours", "BM_Upload50MB_Curl",
                      "BM_Upload50MB_Ours");
  TearDown();
  return reporter.ExitCode();
}
