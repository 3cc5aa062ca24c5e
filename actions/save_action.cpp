/*
 * Saves the scanned document into the action's folder. With no scanned pages it warns and returns
 * 0 before any assembly; otherwise AssembleDocument builds the files.
 */
#include "actions/save_action.h"

#include "actions/document_assembly.h"
#include "core/logs.h"
#include "core/text_format.h"

namespace vlm {

int RunSaveAction(ActionContext& context, int scanType, const PlaceholderValues& placeholders) {
  if (context.pagesScanned <= 0) {
    const char* text = "No scanned document to process!";
    WriteDebugLog(std::string(text) + "\n");
    context.ui.ShowMessage(text, MessageIcon::Warning);
    return 0;
  }
  context.ui.SetActivityStatus("Saving scanned document");
  const std::string folder = context.action.SaveFolder();
  WriteDebugLog(FormatText("Saving %d scanned images to %s as file type %d\n", context.pagesScanned,
                           folder.c_str(), context.action.FileType()));
  AssemblyRequest request;
  request.action = DocumentAction::kSave;
  request.folder = folder;
  // The folder is passed as stored, with the placeholder values, so the assembly expands it.
  request.expandWholePath = true;
  request.placeholders = placeholders;
  request.scanType = scanType;
  return AssembleDocument(context, request) != 0 ? 1 : 0;
}

}  // namespace vlm
