/*
 * Parses numbered replies and drives one command/reply exchange over the engine's LineConnection.
 * Exchange first calls Send, which logs the command and appends CR LF. ReadReply then collects
 * lines through ParseReplyLine until a line without the hyphen arrives, taking the code and any
 * EnhancedCode from the first line.
 */
#include "platform/net/line_protocol.h"

#include <cctype>

namespace vlm::net {

std::string Reply::Text() const {
  std::string text = std::to_string(code);
  // Empty lines are skipped. Code 250 with lines "Hello", "" and "SIZE 1000" gives "250 Hello SIZE
  // 1000".
  for (const std::string& line : lines) {
    if (!line.empty()) {
      text += ' ';
      text += line;
    }
  }
  return text;
}

bool ParseReplyLine(std::string_view line, int& code, bool& more, std::string& text) {
  // The first digit must be 1 to 5. "250" alone is a final line with empty text, "250-x"
  // continues, and "2500" is refused.
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])) || line[0] < '1' || line[0] > '5') {
    return false;
  }
  code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (line.size() == 3) {
    more = false;
    text.clear();
    return true;
  }
  if (line[3] != ' ' && line[3] != '-') {
    return false;
  }
  more = line[3] == '-';
  text.assign(line.substr(4));
  return true;
}

std::string EnhancedCode(std::string_view text, int code) {
  // class "." subject "." detail, class matching the reply's first digit, then a blank or end
  const int kind = code / 100;
  if (text.size() < 5 || text[0] != static_cast<char>('0' + kind) || text[1] != '.' ||
      (kind != 2 && kind != 4 && kind != 5)) {
    return {};
  }
  std::size_t i = 2;
  // Reads at most `most` digits and fails if none were read or a further digit follows, so
  // "5.1234.1" is refused.
  auto digits = [&](std::size_t most) {
    std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
           i - start < most) {
      ++i;
    }
    return i > start && (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])));
  };
  // For "5.1.1 No such user" with code 550, class 5 matches, subject 1 ends at the dot and detail
  // 1 ends at the blank, so "5.1.1" is returned. "4.2.0 x" with code 550 gives empty.
  if (!digits(3) || i >= text.size() || text[i] != '.') {
    return {};
  }
  ++i;
  if (!digits(3) || (i < text.size() && text[i] != ' ')) {
    return {};
  }
  return std::string(text.substr(0, i));
}

LineProtocolEngine::LineProtocolEngine(std::string protocol, Log log)
    : protocol_(std::move(protocol)), log_(std::move(log)) {}

void LineProtocolEngine::Note(const std::string& text) const {
  if (log_) {
    log_(text);
  }
}

IoResult LineProtocolEngine::Send(std::string_view command, std::string& error,
                                  std::string_view shown) {
  Note(protocol_ + " > " + std::string(shown.empty() ? command : shown));
  std::string line(command);
  line += "\r\n";
  return connection_.Send(line, replyTimeoutSeconds, error);
}

IoResult LineProtocolEngine::ReadReply(Reply& reply, std::string& error) {
  reply = Reply{};
  std::string line;
  for (;;) {
    const IoResult result = connection_.ReadLine(line, replyTimeoutSeconds, error);
    if (result != IoResult::kOk) {
      return result;
    }
    // Logged before parsing, so a malformed line still appears in the log.
    Note(protocol_ + " < " + line);
    int code = 0;
    bool more = false;
    std::string text;
    // Every line must carry the first line's code; a 250 line followed by a 251 line is refused.
    if (!ParseReplyLine(line, code, more, text) || (reply.code != 0 && code != reply.code)) {
      error = "the server's reply is not understood: \"" + line + "\"";
      return IoResult::kFailed;
    }
    if (reply.code == 0) {
      reply.code = code;
      reply.enhancedCode = EnhancedCode(text, code);
    }
    reply.lines.push_back(std::move(text));
    if (!more) {
      return IoResult::kOk;
    }
    // Checked only while more lines are due. A reply of 200 lines ends fine, but a 200th line with
    // a hyphen fails.
    if (reply.lines.size() >= maxReplyLines) {
      error = "the server's reply has more than " + std::to_string(maxReplyLines) + " lines";
      return IoResult::kFailed;
    }
  }
}

IoResult LineProtocolEngine::Exchange(std::string_view command, Reply& reply, std::string& error,
                                      std::string_view shown) {
  const IoResult sent = Send(command, error, shown);
  if (sent != IoResult::kOk) {
    return sent;
  }
  return ReadReply(reply, error);
}

}  // namespace vlm::net
