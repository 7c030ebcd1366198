// Build tool: draws the shipped logo and writes it to every path given, so
// that each program folder of the build holds a "watermark.png".
#include <cstdio>

#include "app/PngFile.h"
#include "app/Watermark.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv-make-watermark OUT.png...\n");
    return 2;
  }
  const qv::TRgbaPicture logo = qv::DrawWatermark();
  for (int i = 1; i < argc; ++i) {
    if (!qv::WritePngFile(argv[i], logo.Width, logo.Height, logo.Pixels)) {
      std::fprintf(stderr, "qv-make-watermark: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
