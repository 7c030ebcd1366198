/* Test hook: inverts the luma of the rectangle "x y w h" given as arguments. */
#include <stdlib.h>

#include "quorvane/vhook.h"

typedef struct { int x, y, w, h; } Rect;

int Configure(void** ctx, int argc, char* argv[]) {
  if (argc != 5) return 1;
  Rect* r = malloc(sizeof *r);
  r->x = atoi(argv[1]);
  r->y = atoi(argv[2]);
  r->w = atoi(argv[3]);
  r->h = atoi(argv[4]);
  *ctx = r;
  return 0;
}

void Process(void* ctx, QvHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  const Rect* r = ctx;
  (void)pix_fmt, (void)pts;
  for (int y = r->y; y < r->y + r->h && y < height; ++y)
    for (int x = r->x; x < r->x + r->w && x < width; ++x)
      picture->data[0][y * picture->linesize[0] + x] = (uint8_t)(255 - picture->data[0][y * picture->linesize[0] + x]);
}

void Release(void* ctx) { free(ctx); }
