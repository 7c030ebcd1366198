// Build tool: the window program's desktop entry and its icon, from the
// window's own title and icon drawing, so that the launcher shows what the
// window shows. Usage: qv-make-desktop-files OUTDIR (writes quorvane.desktop
// and quorvane.png, 256x256).
#include <cstdio>
#include <fstream>
#include <string>

#include "app/Skin.h"
#include "merge/MergeInput.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-make-desktop-files OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (!qv::skin::AppIcon(256).save(QString::fromStdString(dir + "/quorvane.png"), "PNG")) {
    std::fprintf(stderr, "qv-make-desktop-files: cannot write %s/quorvane.png\n", dir.c_str());
    return 1;
  }
  std::ofstream entry(dir + "/quorvane.desktop", std::ios::trunc);
  entry << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" << qv::kApplicationTitle << "\n"
           "GenericName=Video and Audio Merger\n"
           "Comment=Merge a video with a separate audio file\n"
           "Exec=quorvane-gui\n"
           "Icon=quorvane\n"
           "Terminal=false\n"
           "Categories=AudioVideo;Video;\n"
           "Keywords=merge;video;audio;soundtrack;\n";
  if (!entry.flush()) {
    std::fprintf(stderr, "qv-make-desktop-files: cannot write %s/quorvane.desktop\n", dir.c_str());
    return 1;
  }
  return 0;
}
