// A real cupsd of the test's own: an unprivileged process in a private temporary folder that
// holds its configuration, spool, logs and the one socket it listens on (FileDevice Yes, no
// network port). Queues print through the whole filter chain into files in that folder.
// libcups of the test process is pointed at it through CUPS_SERVER.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vlm::testing {

class CupsServer {
 public:
  // Starts cupsd and waits until it answers; null with the reason in `error`. Call it before
  // anything else uses libcups: libcups reads HOME (for the user's lpoptions) once, at first use.
  static std::unique_ptr<CupsServer> Start(std::string* error);
  // Stops cupsd and removes the folder.
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // The socket path, for CUPS_SERVER.
  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return folder_; }

  // lpadmin: a queue from the PPD (Debian's generic PostScript printer by default) printing to
  // OutputFile(name), with the options given as "-o" pairs ("media-default=na_legal_8.5x14in").
  // Returns lpadmin's output when it failed, else empty.
  std::string AddQueue(const std::string& name, const std::vector<std::string>& options = {},
                       const std::string& ppd = "drv:///sample.drv/generic.ppd");
  // Runs a cups-client command (lpadmin, cupsreject, cupsdisable, lp, lpstat ...) against this
  // server; the exit code, with its output in `output` when given.
  int Client(const std::string& commandLine, std::string* output = nullptr) const;
  // Where the queue's device writes the printed jobs.
  std::string OutputFile(const std::string& queue) const;
  // The spooled documents of the jobs (kept by PreserveJobFiles), oldest first.
  std::vector<std::string> SpooledDocuments() const;
  // Waits until no job of the server is pending or processing; false after `seconds`.
  bool WaitUntilIdle(int seconds = 60) const;
  // Every job the server knows (completed ones included): job ids in the order created.
  std::vector<int> Jobs() const;
  // Their titles, in the same order.
  std::vector<std::string> JobTitles() const;

 private:
  CupsServer() = default;

  std::string folder_;
  std::string socket_;
  int pid_ = -1;
  std::map<std::string, std::string> compiledPpds_;  // driver -> a PPD compiled from it
};

// The first page of a printed PostScript or PDF file as Ghostscript renders it, in grey.
struct RenderedPage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // top row first, 0 black
  bool Dark(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] < 128; }
  // The smallest rectangle holding every dark pixel: left, top, right, bottom (inclusive); all
  // -1 for a blank page.
  struct Box {
    int left = -1, top = -1, right = -1, bottom = -1;
  };
  Box DarkBox() const;
};
// Renders at `dpi`; empty error on success.
std::string RenderWithGhostscript(const std::string& file, int dpi, RenderedPage& page);

}  // namespace vlm::testing
