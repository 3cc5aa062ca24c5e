// The FTP action: every output file of the scanned document uploaded over a connection of its
// own, directly or through an FTP proxy, with the FTP client of platform/ftp.
#pragma once

#include <string_view>

#include "core/action_context.h"

namespace vlm {

// The port of an FtpPort or FtpFirewallPort text: its decimal value, 0 when it holds no number.
int FtpPortNumber(std::string_view text);

// Action type 3. `scanType` is the profile's. 1 success, 0 failure (reported to the user with
// its reason).
int RunFtpAction(ActionContext& context, int scanType);

}  // namespace vlm
