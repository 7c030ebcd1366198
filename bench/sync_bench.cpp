// The automatic-sync analysis on one pair of files, for bench/bench_sync.sh:
// one line of key=value figures.
// Usage: sync_bench VIDEO AUDIO
#include <cstdio>

#include "runtime/FFLoad.h"
#include "sync/SyncAnalysis.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sync_bench VIDEO AUDIO\n");
    return 2;
  }
  // The decoder libraries are loaded from the default search path before the analysis and unloaded
  // with the same set at the end.
  qv::TFFLoader& loader = qv::FFLoader();
  loader.SetLibraryPath("");
  if (!loader.Load(qv::kDecoderLibraries)) {
    std::fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
    return 2;
  }
  int rc = 0;
  {
    // Runs with default options. The block ends the result's lifetime before the libraries are
    // unloaded.
    const qv::sync::TSyncResult r = qv::sync::AnalyzeSync(argv[1], argv[2], {});
    std::printf(
        "accepted=%d offset=%.6f drift_ppm=%.2f measured_ppm=%.2f confidence=%.3f peak_noise=%.1f "
        "peak_ratio=%.3f windows=%d agreeing=%d residual_ms=%.3f decode_s=%.3f analysis_s=%.3f reason=\"%s\"\n",
        r.Accepted ? 1 : 0, r.Offset, r.DriftPpm, r.MeasuredDriftPpm, r.Confidence, r.PeakToNoise, r.PeakRatio,
        r.Windows, r.WindowsAgreeing, r.ResidualMs, r.DecodeSeconds, r.AnalysisSeconds, r.Reason.c_str());
    // Exit status is 0 when accepted, 1 when refused and 2 for a usage or load failure, so a
    // caller can tell the three apart.
    rc = r.Accepted ? 0 : 1;
  }
  loader.Unload(qv::kDecoderLibraries);
  return rc;
}
