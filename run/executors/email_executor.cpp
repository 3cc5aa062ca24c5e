/*
 * Registers the e-mail action executor and the confirmation e-mail sender on a pipeline.
 */
#include "run/executors/email_executor.h"

#include "actions/email_action.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterEmailExecutor(RunPipeline& pipeline, UserInterface& ui) {
  pipeline.SetExecutor(4, [&pipeline](ActionContext& context) {
    const PlaceholderValues values =
        pipeline.placeholderValues ? pipeline.placeholderValues() : PlaceholderValues{};
    return RunEmailAction(context, pipeline.state().scanParameters.ScanType, values);
  });
  // Holds references to pipeline and ui, which must outlive it; sending pumps the pipeline's
  // messages and watches its stop flag.
  pipeline.sendConfirmationEmail = [&pipeline, &ui](std::string_view text) {
    return SendConfirmationEmail(
        text, ui, [&pipeline] { pipeline.PumpMessages(); }, pipeline.state().stopRequested);
  };
}

}  // namespace vlm
