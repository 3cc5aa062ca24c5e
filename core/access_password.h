// The access password that guards editing profiles and settings, interactive runs and
// shortcuts.
#pragma once

#include <string>

#include "core/config_store.h"

namespace vlm {

class UserInterface;

// True when no password is set, or when the person enters exactly the stored one (byte for
// byte). Cancel or a different text gives false without a message.
bool CheckAccessPassword(UserInterface& ui, const std::string& path = IniPath());

}  // namespace vlm
