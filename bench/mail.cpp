// Our SMTP client against curl, both sending the same exported message to the same local
// aiosmtpd in the same run, and our base64 against OpenSSL's.
#include <openssl/evp.h>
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
#include <sstream>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "bench/support/scratch.h"
#include "platform/mail/base64.h"
#include "platform/mail/mime_message.h"
#include "platform/mail/smtp_client.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder named with this process's id, holding the attachments, the exported message
// and the received copies.
std::string folder;
std::string messagePath;
// Stays 0 until the server has written its port file; -1 in serverPid means no server was started.
int port = 0;
pid_t serverPid = -1;

// Each file's size; a small one in the short mode.
std::size_t FileBytes() {
  // 10 << 20 is 10,485,760 bytes; shifted right by 4 it gives 655,360 bytes in the short mode.
  return vlm::bench::ShortMode() ? 10 << 20 >> 4 : 10 << 20;
}

// Same seed gives the same bytes; bytes past the last whole 8 stay zero, but both sizes used are
// multiples of 8.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// Three 10 MB attachments composed into one message file; the server started on a free port.
bool SetUp() {
  folder = (fs::temp_directory_path() / ("vlm-bench-mail-" + std::to_string(getpid()))).string();
  fs::create_directories(folder + "/received");
  vlm::mail::MimeMessage message;
  std::string error;
  message.SetHeader("From", "scanner@x.test", error);
  message.SetHeader("To", "office@x.test", error);
  message.SetHeader("Subject", "Bench", error);
  message.SetBody("Three pages.");
  // Each attachment, Scan-001.pdf to Scan-003.pdf, gets its own seed, 1 to 3, so their contents
  // differ.
  for (int i = 1; i <= 3; ++i) {
    const std::string path = folder + "/Scan-00" + std::to_string(i) + ".pdf";
    std::ofstream(path, std::ios::binary) << RandomBytes(FileBytes(), static_cast<unsigned>(i));
    if (!message.AttachFile(path, error))
      return false;
  }
  // Exported once; every iteration of both clients sends this same file.
  messagePath = folder + "/message.eml";
  if (!message.Export(messagePath, error))
    return false;
  const std::string portFile = folder + "/port";
  serverPid = fork();
  // Unlike the FTP server, this child keeps stderr; _exit(127) ends it if execl fails, so it never
  // runs the parent's code.
  if (serverPid == 0) {
    // The received copies go to a folder that is emptied as the bench goes.
    const std::string script = std::string(VLM_SOURCE_DIR) + "/tests/platform/mail/smtp_server.py";
    const std::string out = folder + "/received";
    execl("/usr/bin/python3", "python3", script.c_str(), "--out", out.c_str(), "--port-file",
          portFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls up to 1000 times, 10 ms apart, about ten seconds; a failed read leaves port at 0.
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(portFile);
    in >> port;
    if (port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port != 0;
}

// The server is signalled and reaped before the folder it writes into is removed.
void TearDown() {
  if (serverPid > 0) {
    kill(serverPid, SIGTERM);
    waitpid(serverPid, nullptr, 0);
  }
  fs::remove_all(folder);
}

// Deletes every received copy without checking it, unlike the FTP bench.
void ClearReceived() {
  for (const auto& e : fs::directory_iterator(folder + "/received"))
    fs::remove(e.path());
}

// One connection and one message per iteration, to a single recipient; a failed connect or send
// ends the benchmark with the client's last error.
void BM_Send30MB_Ours(benchmark::State& state) {
  for (auto _ : state) {
    vlm::mail::SmtpClient client;
    if (!client.Connect("127.0.0.1", port) ||
        !client.SendMessage("scanner@x.test", {"office@x.test"}, messagePath)) {
      state.SkipWithError(client.LastError().c_str());
      return;
    }
    client.Disconnect();
    state.PauseTiming();
    ClearReceived();
    state.ResumeTiming();
  }
  // Bytes are counted from the exported message, encoding included, not from the three
  // attachments.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(messagePath)));
}

void BM_Send30MB_Curl(benchmark::State& state) {
  // Built once before timing; --upload-file sends the exported file as the message data.
  const std::string command = "curl -s -S --url smtp://127.0.0.1:" + std::to_string(port) +
                              " --mail-from scanner@x.test --mail-rcpt office@x.test "
                              "--upload-file '" +
                              messagePath + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.PauseTiming();
    ClearReceived();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(messagePath)));
}

// Made once, on first use, with seed 7, and shared by both base64 benchmarks.
const std::string& Data() {
  static const std::string data = RandomBytes(FileBytes(), 7);
  return data;
}

// out is cleared each iteration so it holds one encoding, while keeping its capacity from the
// first.
void BM_Base64_OursInLines(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    vlm::mail::Base64EncodeLines(reinterpret_cast<const std::uint8_t*>(Data().data()),
                                 Data().size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

void BM_Base64_OpenSslEncodeBlock(benchmark::State& state) {
  // Four output bytes per three input bytes plus slack: 10,485,760 bytes give 3,495,253 times 4,
  // 13,981,012, plus 8, room for the final partial group and the terminating NUL that
  // EVP_EncodeBlock writes.
  std::string out(Data().size() / 3 * 4 + 8, '\0');
  for (auto _ : state) {
    // One call encodes the whole block with no line breaks, which is why the label says ours is in
    // lines.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(Data().data()),
                    static_cast<int>(Data().size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

// Registered statically, before the SMTP pair that main registers, so these run first.
BENCHMARK(BM_Base64_OursInLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64_OpenSslEncodeBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Ours and the other program in turn, five times each (once in the short mode).
  for (auto function : {BM_Send30MB_Ours, BM_Send30MB_Curl}) {
    benchmark::RegisterBenchmark(
        function == BM_Send30MB_Ours ? "BM_Send30MB_Ours" : "BM_Send30MB_Curl", function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(vlm::bench::ShortMode() ? 1 : 5);
  }
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize; if it fails, no benchmark runs, the base64 ones included.
  if (!SetUp()) {
    std::fprintf(stderr, "bench_mail: the message or the local SMTP server could not be set up\n");
    TearDown();
    return 1;
  }
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nRatios (time of the first over time of the second; 1.0 or more: ours no slower):\n");
  // Curl's time over ours, so 1.0 or more means ours is no slower.
  reporter.PrintRatio("30 MB in 3 attachments to aiosmtpd: curl / ours", "BM_Send30MB_Curl",
                      "BM_Send30MB_Ours");
  reporter.PrintRatio("base64 of 10 MB: EVP_EncodeBlock / ours (ours in 76-character lines)",
                      "BM_Base64_OpenSslEncodeBlock", "BM_Base64_OursInLines");
  TearDown();
  return reporter.ExitCode();
}
