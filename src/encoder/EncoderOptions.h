// The option records of one input and of the output of a task. Both are value
// types: a task keeps its own copies.
#pragma once

#include <string>

namespace qv {

struct TInputOptions {
  std::string FileName;  // filled from the call's file name when empty
  std::string Options;   // engine options for this input, command-line form
  std::string Presets;   // key=value lines
  int Tag = 0;           // free for the caller
  void* Data = nullptr;  // free for the caller
};

struct TOutputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;
  bool AudioHook = false;        // decoded samples to OnAudioHook
  bool VideoInputHook = false;   // decoded pictures as bitmaps to OnVideoInputHook
  bool VideoOutputHook = false;  // pictures before encoding as bitmaps to OnVideoOutputHook
  int VideoHookBitsPixel = 24;
  bool FrameInputHook = false;   // decoded pictures as planes to OnFrameInputHook
  bool FrameOutputHook = false;  // pictures before encoding as planes to OnFrameOutputHook
  bool Join = false;             // the task's inputs one after another into this output
  int Tag = 0;
  void* Data = nullptr;
};

void InitInputOptions(TInputOptions& AOptions);
void InitOutputOptions(TOutputOptions& AOptions);

// Sets the hook and join switches of ARecord that an option text names as
// whole words ("-AudioHook", "-VideoInputHook", "-VideoOutputHook",
// "-FrameInputHook", "-FrameOutputHook", "-Join"; case-sensitive, delimited by
// spaces). Switches not named are left as they are.
void SwitchesFromOptionText(const std::string& AOptions, TOutputOptions& ARecord);

}  // namespace qv
