// Gives a run pipeline the executor of the print action.
#pragma once

namespace vlm {

class RunPipeline;

// Action type 1: every page of the run printed on the action's printer.
void RegisterPrintExecutor(RunPipeline& pipeline);

}  // namespace vlm
