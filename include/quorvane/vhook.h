/* The interface of Quorvane's video hook plug-ins.
 *
 * A plug-in is a shared library that exports "Process" and, when it takes
 * arguments, "Configure"; "Release" is optional. Quorvane calls Process for
 * every decoded picture, in the order the hooks were added, and the hook
 * changes the picture in place. */
#ifndef QUORVANE_VHOOK_H
#define QUORVANE_VHOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The planes of one picture: data[i] starts plane i, linesize[i] is its row
 * stride in bytes. Unused planes are null. */
typedef struct QvHookPicture {
  uint8_t* data[4];
  int linesize[4];
} QvHookPicture;

/* argv[0] is the plug-in's file name as given, argv[1..argc-1] its arguments.
 * Store the hook's own state in *ctx. Return 0 to accept. */
typedef int (*QvHookConfigureFn)(void** ctx, int argc, char* argv[]);
/* pix_fmt is the media libraries' pixel format number (yuv420p is 0). */
typedef void (*QvHookProcessFn)(void* ctx, QvHookPicture* picture, int pix_fmt, int width, int height, int64_t pts);
typedef void (*QvHookReleaseFn)(void* ctx);

#ifdef __cplusplus
}
#endif

#endif
