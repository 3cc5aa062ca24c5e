// Gives a run pipeline the executors of the actions that produce documents.
#pragma once

namespace vlm {

class RunPipeline;

// Action type 1 (print, run/executors/print_executor.h), type 2 (save as file) and type 5 (run
// application). They read the profile's scan type from the pipeline's run state and the
// placeholder values from its placeholderValues.
void RegisterDocumentExecutors(RunPipeline& pipeline);

}  // namespace vlm
