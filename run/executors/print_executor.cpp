/*
 * Registers the print executor, which reads the profile's scan type from the pipeline state each
 * time an action runs.
 */
#include "run/executors/print_executor.h"

#include "actions/print_action.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterPrintExecutor(RunPipeline& pipeline) {
  pipeline.SetExecutor(1, [&pipeline](ActionContext& context) {
    return RunPrintAction(context, pipeline.state().scanParameters.ScanType);
  });
}

}  // namespace vlm
