// Gives a run pipeline the e-mail executor and the confirmation e-mail.
#pragma once

namespace vlm {

class RunPipeline;
class UserInterface;

// Action type 4, and the pipeline's sendConfirmationEmail.
void RegisterEmailExecutor(RunPipeline& pipeline, UserInterface& ui);

}  // namespace vlm
