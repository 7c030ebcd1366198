/* Test hook: pixel (0,0) of plane 0 becomes twice its value plus the hook's
 * argument, so the order of several hooks shows in the result. */
#include <stdlib.h>

#include "quorvane/vhook.h"

static int released;

int stamp_hook_released(void) { return released; }

int Configure(void** ctx, int argc, char* argv[]) {
  int* v = malloc(sizeof *v);
  *v = argc > 1 ? atoi(argv[1]) : 1;
  *ctx = v;
  return 0;
}

void Process(void* ctx, QvHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  (void)pix_fmt, (void)width, (void)height, (void)pts;
  picture->data[0][0] = (uint8_t)(picture->data[0][0] * 2 + *(int*)ctx);
}

void Release(void* ctx) {
  free(ctx);
  ++released;
}
