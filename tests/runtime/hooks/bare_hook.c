/* Test hook with Process only: adds one to pixel (0,0). */
#include "quorvane/vhook.h"

void Process(void* ctx, QvHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  (void)ctx, (void)pix_fmt, (void)width, (void)height, (void)pts;
  picture->data[0][0] += 1;
}
