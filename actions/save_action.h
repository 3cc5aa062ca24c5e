// The save-as-file action: the scanned document as files of the action's type in its folder.
#pragma once

#include "core/action_context.h"
#include "core/placeholders.h"

namespace vlm {

// `scanType` is the profile's (0 black and white, 1 grey, 2 colour); `placeholders` expand the
// action's folder. 1 for success, 0 for failure.
int RunSaveAction(ActionContext& context, int scanType, const PlaceholderValues& placeholders);

}  // namespace vlm
