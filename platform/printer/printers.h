// The printers the dialogs offer: the CUPS destinations of the server that libcups reaches
// (CUPS_SERVER, client.conf, else the local scheduler).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vlm::printer {

// The names of the destinations, sorted; none when the server cannot be reached.
std::vector<std::string> ListPrinters();

// The destination the user prints to when naming none: CUPS_DEFAULT when it names a
// destination, else the user's lpoptions default (or LPDEST, PRINTER), else the server's.
std::optional<std::string> DefaultPrinter();

// The paper of the destination's default media: 1 Letter, 5 Legal, 8 A3, 9 A4, 0 other or
// unknown (also for a destination that does not exist).
int PaperSizeOf(const std::string& printer);

}  // namespace vlm::printer
