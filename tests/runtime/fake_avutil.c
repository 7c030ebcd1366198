/* A library file named like libavutil that exports none of its entry points. */
int qv_fake_avutil_marker(void) { return 57; }
