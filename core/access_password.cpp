/*
 * Reads the stored password setting; an empty value lets the caller through, otherwise one answer
 * must match it exactly.
 */
#include "core/access_password.h"

#include "core/settings.h"
#include "core/user_interface.h"

namespace vlm {

bool CheckAccessPassword(UserInterface& ui, const std::string& path) {
  const std::string stored = ReadSettingSecret("PW", path);
  if (stored.empty()) {
    return true;
  }
  const std::optional<std::string> entered = ui.AskPassword();
  return entered && *entered == stored;
}

}  // namespace vlm
