#include "app/executors.h"

#include "run/executors/document_executors.h"
#include "run/executors/email_executor.h"
#include "run/executors/ftp_executor.h"
#include "run/run_pipeline.h"

namespace vlm {

void RegisterExecutors(RunPipeline& pipeline, UserInterface& ui) {
  RegisterDocumentExecutors(pipeline);
  RegisterEmailExecutor(pipeline, ui);
  RegisterFtpExecutor(pipeline);
  // The other executors of actions/ go here as they land.
}

}  // namespace vlm
