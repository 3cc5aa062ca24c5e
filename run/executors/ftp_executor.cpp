/*
 * Registers the FTP upload executor, passing the profile's scan type from the pipeline's run
 * state.
 */
#include "run/executors/ftp_executor.h"

#include "actions/ftp_action.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterFtpExecutor(RunPipeline& pipeline) {
  pipeline.SetExecutor(3, [&pipeline](ActionContext& context) {
    return RunFtpAction(context, pipeline.state().scanParameters.ScanType);
  });
}

}  // namespace vlm
