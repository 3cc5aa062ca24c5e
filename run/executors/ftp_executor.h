// Gives a run pipeline the executor of the FTP action.
#pragma once

namespace vlm {

class RunPipeline;

// Action type 3: the scanned document uploaded to the action's FTP site.
void RegisterFtpExecutor(RunPipeline& pipeline);

}  // namespace vlm
