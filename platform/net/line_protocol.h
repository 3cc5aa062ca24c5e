// The engine under the line protocols (SMTP now, FTP later): commands out, numbered replies in,
// one send/response pair at a time, over a LineConnection. Each protocol keeps an explicit state
// enum and moves it only through SetState, which logs every transition.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/line_connection.h"

namespace vlm::net {

// A numbered reply, single- or multi-line ("250-first", "250-second", "250 last").
struct Reply {
  int code = 0;                    // three digits
  std::string enhancedCode;        // "5.7.8" when the lines carry one (RFC 3463), else empty
  std::vector<std::string> lines;  // the text of each line after the code and separator

  int kind() const { return code / 100; }
  // The server's own words: the code and every line's text, lines joined by " ".
  std::string Text() const;
};

// Parses one reply line: its code, whether more lines follow and its text. False when the line
// does not start with three digits followed by a blank, a hyphen or nothing.
bool ParseReplyLine(std::string_view line, int& code, bool& more, std::string& text);
// The enhanced status code at the start of a reply text ("5.1.1 No such user"), or empty.
std::string EnhancedCode(std::string_view text, int code);

class LineProtocolEngine {
 public:
  using Log = std::function<void(const std::string&)>;

  // `protocol` names the protocol in log lines ("SMTP").
  LineProtocolEngine(std::string protocol, Log log);

  LineConnection& connection() { return connection_; }
  const LineConnection& connection() const { return connection_; }
  void SetLog(Log log) { log_ = std::move(log); }
  // Time allowed for a reply, and for each write to make headway.
  int replyTimeoutSeconds = 60;
  // Lines of one reply beyond this many are refused as garbage.
  std::size_t maxReplyLines = 200;

  // Sends one command line (CR LF appended). `shown` replaces the command in the log when it
  // carries a secret.
  IoResult Send(std::string_view command, std::string& error, std::string_view shown = {});
  // Reads one whole reply.
  IoResult ReadReply(Reply& reply, std::string& error);
  // A send/response pair.
  IoResult Exchange(std::string_view command, Reply& reply, std::string& error,
                    std::string_view shown = {});

  void Note(const std::string& text) const;
  const std::string& protocol() const { return protocol_; }

  // The one setter of a protocol's state: logs "<protocol> state: <from> -> <to>".
  template <typename State, typename Name>
  void SetState(State& current, State next, Name name) const {
    if (current != next) {
      Note(protocol_ + " state: " + name(current) + " -> " + name(next));
      current = next;
    }
  }

 private:
  std::string protocol_;
  Log log_;
  LineConnection connection_;
};

}  // namespace vlm::net
