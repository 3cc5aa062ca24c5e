// The e-mail action (the scanned document as attachments of one message), the test e-mail of
// the action wizard and the confirmation e-mail after a successful run, all over the SMTP client
// of platform/mail.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/action_context.h"
#include "core/placeholders.h"
#include "core/user_interface.h"

namespace vlm {

// The values typed on the wizard's e-mail page.
struct TestEmailValues {
  std::string server, port, userId, password, address;  // password in plain text
};

// The port of an SmtpPort text: 25 when empty; 0 when it is not a number from 1 to 65535.
int SmtpPortNumber(std::string_view text);

// Action type 4. `scanType` is the profile's; subject and body get the placeholder values.
// 1 success, 0 failure (reported to the user with its reason).
int RunEmailAction(ActionContext& context, int scanType, const PlaceholderValues& values);

// Sends "Test e-mail" from and to the page's address; a failure is shown, success is silent.
// 1 success, 0 failure.
int SendTestEmail(const TestEmailValues& values, UserInterface& ui,
                  const std::function<void()>& pumpMessages, const std::atomic<int>& stopRequested);

// Sends "<text> on MM/DD/YY at HH:MM:SS" from and to the address of the SMTP settings in
// vlm.ini. 1 success, 0 failure; the run's result never depends on it.
int SendConfirmationEmail(std::string_view text, UserInterface& ui,
                          const std::function<void()>& pumpMessages,
                          const std::atomic<int>& stopRequested);

}  // namespace vlm
