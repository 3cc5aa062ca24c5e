#include "app/executors.h"

#include "run/executors/document_executors.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterExecutors(RunPipeline& pipeline, UserInterface& ui) {
  RegisterDocumentExecutors(pipeline);
  // The other executors of actions/ go here as they land, and the confirmation e-mail as
  // pipeline.sendConfirmationEmail.
  static_cast<void>(ui);
}

}  // namespace vlm
