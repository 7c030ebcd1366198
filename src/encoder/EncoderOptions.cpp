/*
 * Resets option records to their defaults and sets an output's hook and join switches from an
 * option text by plain substring search.
 */
#include "encoder/EncoderOptions.h"

namespace qv {

void InitInputOptions(TInputOptions& AOptions) { AOptions = TInputOptions{}; }

void InitOutputOptions(TOutputOptions& AOptions) { AOptions = TOutputOptions{}; }

void SwitchesFromOptionText(const std::string& AOptions, TOutputOptions& ARecord) {
  // Padded so that a word at either end is still delimited by spaces.
  const std::string text = " " + AOptions + " ";
  // For example, "-Join -y" becomes " -Join -y " and matches " -Join ", while "-Joined" would not.
  const auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
  if (has(" -AudioHook ")) ARecord.AudioHook = true;
  if (has(" -VideoInputHook ")) ARecord.VideoInputHook = true;
  if (has(" -VideoOutputHook ")) ARecord.VideoOutputHook = true;
  if (has(" -FrameInputHook ")) ARecord.FrameInputHook = true;
  if (has(" -FrameOutputHook ")) ARecord.FrameOutputHook = true;
  if (has(" -Join ")) ARecord.Join = true;
}

}  // namespace qv
