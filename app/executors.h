// The executors of the action types, handed to the run pipeline in one place.
#pragma once

namespace vlm {

class RunPipeline;
class UserInterface;

// Gives the pipeline every action executor (and the confirmation e-mail) that this build has.
// A type without one fails when it runs, with a debug line saying so.
void RegisterExecutors(RunPipeline& pipeline, UserInterface& ui);

}  // namespace vlm
