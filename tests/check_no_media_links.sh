#!/bin/sh
# Fails when a binary is linked against a media library: they are reached only
# through the loader's slots.
status=0
for bin in "$@"; do
  hits=$(ldd "$bin" | grep -E 'lib(av(codec|device|filter|format|util)|sw(resample|scale)|postproc)\.so' || true)
  if [ -n "$hits" ]; then
    echo "$bin links a media library:"; echo "$hits"; status=1
  fi
done
[ $status -eq 0 ] && echo "checked $# binaries: no media library linked"
exit $status
