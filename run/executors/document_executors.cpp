/*
 * Registers the print, save and run-application executors on a pipeline.
 */
#include "run/executors/document_executors.h"

#include "actions/run_application_action.h"
#include "actions/save_action.h"
#include "run/executors/print_executor.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterDocumentExecutors(RunPipeline& pipeline) {
  RegisterPrintExecutor(pipeline);
  // Captures the pipeline by reference, so it must outlive its executors; placeholder values are
  // fetched when the action runs, empty when no provider is set.
  pipeline.SetExecutor(2, [&pipeline](ActionContext& context) {
    const PlaceholderValues values =
        pipeline.placeholderValues ? pipeline.placeholderValues() : PlaceholderValues{};
    return RunSaveAction(context, pipeline.state().scanParameters.ScanType, values);
  });
  pipeline.SetExecutor(5, [&pipeline](ActionContext& context) {
    return RunApplicationAction(context, pipeline.state().scanParameters.ScanType);
  });
}

}  // namespace vlm
