/* Test hook whose Configure refuses every argument. */
#include "quorvane/vhook.h"

int Configure(void** ctx, int argc, char* argv[]) {
  (void)ctx, (void)argc, (void)argv;
  return 1;
}

void Process(void* ctx, QvHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  (void)ctx, (void)picture, (void)pix_fmt, (void)width, (void)height, (void)pts;
}
