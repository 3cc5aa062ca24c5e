// Replies of a mail or file-transfer server, as the line-protocol engine reads them off a real
// loopback connection: nothing a server sends may crash the reader, grow it without bound or
// give a reply that breaks what the protocols rely on (a three-digit code, a bounded number of
// lines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/line_protocol.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// One listening socket for the whole campaign; each input is served on a fresh connection.
int Listener(int& port) {
  static int fd = -1;
  static int boundPort = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd, 4) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    boundPort = ntohs(address.sin_port);
  }
  port = boundPort;
  return fd;
}

void Lines(std::string_view data) {
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? end : end - start);
    int code = 0;
    bool more = false;
    std::string text;
    if (vlm::net::ParseReplyLine(line, code, more, text)) {
      Check(code >= 0 && code <= 999);
      Check(text.size() <= line.size());
      vlm::net::EnhancedCode(text, code);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Lines(input);
  if (size > 65536) {
    return 0;  // more than the socket takes without a reader
  }
  int port = 0;
  const int listener = Listener(port);
  vlm::net::LineProtocolEngine engine("SMTP", nullptr);
  engine.replyTimeoutSeconds = 5;
  std::string error;
  Check(engine.connection().Connect("127.0.0.1", port, 5, error) == vlm::net::IoResult::kOk);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(server >= 0);
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(server, data + sent, size - sent, MSG_NOSIGNAL);
    Check(n > 0);
    sent += std::size_t(n);
  }
  ::close(server);
  vlm::net::Reply reply;
  while (engine.ReadReply(reply, error) == vlm::net::IoResult::kOk) {
    Check(reply.code >= 100 && reply.code <= 999);
    Check(!reply.lines.empty() && reply.lines.size() <= engine.maxReplyLines);
    Check(reply.enhancedCode.empty() || reply.enhancedCode[0] == char('0' + reply.kind()));
    reply.Text();
  }
  return 0;
}
