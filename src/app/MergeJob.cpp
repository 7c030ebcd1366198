/*
 * Checks and prepares a merge of one video file with a separate audio file. ProbeMergeInputs opens
 * each file in turn with one reused decoder, logs its description and keeps the stream indices.
 * BuildMergeTask adds the video as a task with the audio as a second input, then sets the output.
 * Each returns nothing or -1 after logging why.
 */
#include "app/MergeJob.h"

#include "encoder/FFEncode.h"
#include "probe/CustomDecoder.h"
#include "runtime/AVCodecStubs.h"

namespace qv {
namespace {

// Blank lines before and after set errors and results apart in the log.
void LogBlock(const TMergeLog& log, const std::string& line) {
  log("");
  log(line);
  log("");
}

}  // namespace

std::optional<TMergeStreams> ProbeMergeInputs(TCustomDecoder& decoder, const std::string& video,
                                              const std::string& audio, const TMergeLog& log) {
  TMergeStreams streams;
  if (!decoder.LoadFile(video, "")) {
    LogBlock(log, "***Video file open error: " + decoder.LastErrMsg());
    return std::nullopt;
  }
  log(decoder.FileInfoText());
  streams.V = decoder.FirstVideoStreamIndex();
  streams.VA = decoder.FirstAudioStreamIndex();
  // Closed before the check, so the same decoder can load the audio file next; a negative index
  // means there is no such stream.
  decoder.CloseFile();
  if (streams.V < 0) {
    LogBlock(log, "***No video stream");
    return std::nullopt;
  }

  if (!decoder.LoadFile(audio, "")) {
    LogBlock(log, "***Audio file open error: " + decoder.LastErrMsg());
    return std::nullopt;
  }
  log(decoder.FileInfoText());
  streams.A = decoder.FirstAudioStreamIndex();
  decoder.CloseFile();
  if (streams.A < 0) {
    LogBlock(log, "***No audio stream");
    return std::nullopt;
  }
  return streams;
}

bool LibfaacAvailable() {
  // The function pointer is tested first, so the lookup is only called when it is bound.
  return av::avcodec_find_encoder_by_name != nullptr && av::avcodec_find_encoder_by_name("libfaac") != nullptr;
}

int BuildMergeTask(TFFEncoder& encoder, const std::string& video, const std::string& audio,
                   const std::string& output, const std::string& options, const TMergeLog& log) {
  TInputOptions input;
  InitInputOptions(input);
  const int task = encoder.AddTask(video, &input);
  if (task < 0) {
    LogBlock(log, "***Video file open error: " + encoder.LastErrMsg());
    return -1;
  }
  // Reset, so the audio input starts from defaults and not from whatever the video's AddTask left
  // in input.
  InitInputOptions(input);
  if (encoder.AddInput(task, audio, &input) < 0) {
    LogBlock(log, "***Audio file open error: " + encoder.LastErrMsg());
    return -1;
  }
  TOutputOptions out;
  InitOutputOptions(out);
  out.Options = options;
  if (encoder.SetOutput(task, output, &out) < 0) {
    // Only a failed output removes the task here; on success the caller gets its id.
    encoder.RemoveTask(task);
    LogBlock(log, "***Cannot do convert, error: " + encoder.LastErrMsg());
    return -1;
  }
  LogBlock(log, "***Can do convert.");
  return task;
}

}  // namespace qv
