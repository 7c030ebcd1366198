/* Test hook without Process. */
int Configure(void** ctx, int argc, char* argv[]) {
  (void)ctx, (void)argc, (void)argv;
  return 0;
}
