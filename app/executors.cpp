#include "app/executors.h"

#include "core/run/run_pipeline.h"

namespace vlm {

void RegisterExecutors(RunPipeline& pipeline, UserInterface& ui) {
  // Each executor of actions/ goes here as it lands, for example
  //   pipeline.SetExecutor(2, RunSaveAction);
  // and the confirmation e-mail as pipeline.sendConfirmationEmail.
  static_cast<void>(pipeline);
  static_cast<void>(ui);
}

}  // namespace vlm
