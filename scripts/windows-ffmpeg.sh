#!/usr/bin/env bash
# Cross-builds FFmpeg 5.1 as Windows x64 DLLs, with x264 and LAME linked in, from
# Debian's source packages. The result is kept outside the checkout, keyed by the
# source versions and this configuration, so only a new machine pays for it.
# Prints the folder of the finished build (bin/ has the DLLs, include/ the headers).
# bin/ also has ffmpeg.exe and ffprobe.exe, which windows-build.sh puts beside the
# package for the Windows tests to check their output with; they are not shipped.
set -euo pipefail
cd "$(dirname "$0")/.."

host=x86_64-w64-mingw32
cache_root=${QV_WINDOWS_CACHE:-/var/cache/quorvane-windows}
jobs=${QV_WINDOWS_JOBS:-2}
# Others share the machine: the long compile yields to them.
nice_cmd=(nice -n 19)

# What the merge, the CLI and the tests need; everything else stays out, which
# keeps a cold build short.
ff_components=(
  --disable-everything
  --enable-decoder=h264,hevc,mpeg4,mpeg1video,mpeg2video,mjpeg,png,bmp,ppm,gif,rawvideo,vp8,vp9,ffv1
  --enable-decoder=h261,h263,flv,msmpeg4v1,msmpeg4v2,msmpeg4v3,wmv1,wmv2,snow,amv,speedhq,theora,zlib
  --enable-decoder=aac,aac_latm,ac3,eac3,flac,alac,mp1,mp2,mp3,mp1float,mp2float,mp3float,opus,vorbis,dca
  --enable-decoder='pcm_*'
  --enable-decoder=srt,subrip,mov_text,ass,ssa,webvtt,text
  --enable-encoder=libx264,mpeg4,mpeg1video,mpeg2video,mjpeg,png,bmp,ppm,gif,rawvideo,ffv1
  --enable-encoder=h261,h263,h263p,flv,msmpeg4v2,msmpeg4v3,wmv1,wmv2,snow,amv,speedhq,zlib
  --enable-encoder=aac,ac3,eac3,flac,alac,mp2,libmp3lame,opus,vorbis,dca,wrapped_avframe
  --enable-encoder='pcm_*'
  --enable-encoder=srt,subrip,mov_text,ass,ssa,webvtt,text
  --enable-parser=h264,hevc,aac,aac_latm,ac3,mpegaudio,mpeg4video,mpegvideo,vp8,vp9,opus,vorbis,flac
  --enable-parser=png,mjpeg,dca,h263,h261,bmp,gif
  --enable-muxer=mp4,mov,ipod,psp,3gp,3g2,matroska,matroska_audio,webm,avi,asf,flv,wav,w64,aiff,caf
  --enable-muxer=mp3,mp2,ac3,oga
  --enable-muxer=adts,flac,opus,ogg,mpegts,nut,null,srt,ass,webvtt,image2,image2pipe,rawvideo
  --enable-muxer=h264,hevc,mpeg1video,mpeg2video,mjpeg,md5,framemd5,framecrc,crc,hash,streamhash
  --enable-muxer=dts,dv,data,tee,fifo,mpeg1system,mpeg1vcd,mpeg2dvd,mpeg2svcd,mpeg2vcd,mpeg2vob
  --enable-muxer='pcm_*'
  --enable-demuxer=mov,matroska,avi,asf,flv,wav,w64,aiff,caf,mp3,aac,ac3,dts,flac,ogg,mpegts
  --enable-demuxer=mpegps,mpegvideo,m4v,h264,hevc,h261,h263,nut,srt,ass,webvtt,image2,image2pipe
  --enable-demuxer=png_pipe,bmp_pipe,mjpeg,rawvideo,concat,data,dv
  --enable-demuxer='pcm_*'
  --enable-bsfs
  --enable-protocol=file,pipe,data,concat,subfile,tcp
  --enable-indev=lavfi
  --enable-filter=abuffer,buffer,abuffersink,buffersink,aformat,format,anull,null,aresample,scale
  --enable-filter=amix,apad,asetpts,setpts,asetrate,asplit,split,atempo,atrim,trim,volume,pan
  --enable-filter=aecho,astats,ebur128,highpass,lowpass,join,loudnorm,sidechaincompress,amerge
  --enable-filter=channelmap,channelsplit,adelay,afade,fade,aloop,loop,concat,asetnsamples,aselect
  --enable-filter=select,asettb,settb,aevalsrc,anoisesrc,anullsrc,sine,color,testsrc,testsrc2,life
  --enable-filter=blend,copy,crop,deflate,drawbox,eq,field,fps,framerate,geq,hflip,vflip,histogram
  --enable-filter=identity,idet,interlace,tinterlace,metadata,ametadata,mix,noise,normalize,overlay
  --enable-filter=pad,psnr,qp,random,realtime,reverse,areverse,rotate,setfield,threshold,tpad
  --enable-filter=transpose,yadif,movie,amovie,fifo,afifo,setsar,setdar,showinfo,ashowinfo
  --enable-filter=hstack,vstack,scale2ref,boxblur,unsharp,aresample,framesync,palettegen,paletteuse
)

sources=(ffmpeg x264 lame)
key_text="${ff_components[*]} $(sed -n '/^# key-begin/,/^# key-end/p' "$0") $(x86_64-w64-mingw32-gcc-posix -dumpversion)"
srcdir=$cache_root/src
mkdir -p "$srcdir"
# One build at a time: a second caller waits and then finds the build done.
exec 9>"$cache_root/.lock"
flock 9

# The versions come from the source packages apt offers now.
versions=""
for s in "${sources[@]}"; do
  v=$(apt-cache showsrc "$s" | awk '/^Version:/{print $2}' | sort -V | tail -1)
  [ -n "$v" ] || { echo "windows-ffmpeg: no source package for $s (deb-src missing?)" >&2; exit 1; }
  versions+="$s=$v "
done
key=$(printf '%s\n%s\n' "$versions" "$key_text" | sha256sum | cut -c1-16)
out=$cache_root/ffmpeg-$key
if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi
echo "windows-ffmpeg: building $versions(key $key) under nice, -j$jobs" >&2

# key-begin: everything below shapes the build, so it is part of the key.
work=$cache_root/work-$key
rm -rf "$work" "$out"
mkdir -p "$work" "$out.tmp"
prefix=$(cd "$out.tmp" && pwd)
( cd "$srcdir" && apt-get source --download-only "${sources[@]}" >/dev/null 2>&1 )
for s in "${sources[@]}"; do
  dsc=$(ls -t "$srcdir"/"${s}"_*.dsc | head -1)
  dpkg-source --no-check -x "$dsc" "$work/$s" >/dev/null
done

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
log=$work/build.log
(
  cd "$work/x264"
  "${nice_cmd[@]}" ./configure --host=$host --cross-prefix=$host- --prefix="$prefix" \
    --enable-static --disable-cli --enable-pic --bit-depth=8 --chroma-format=all
  "${nice_cmd[@]}" make -j"$jobs"
  make install-lib-static
) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
echo "windows-ffmpeg: x264 done" >&2
(
  cd "$work/lame"
  "${nice_cmd[@]}" ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --disable-frontend --disable-decoder
  "${nice_cmd[@]}" make -j"$jobs" -C libmp3lame
  make -C libmp3lame install
  make -C include install
) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
echo "windows-ffmpeg: lame done" >&2
(
  cd "$work/ffmpeg"
  "${nice_cmd[@]}" ./configure --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
    --arch=x86_64 --cross-prefix=$host- --cc=$host-gcc-posix --cxx=$host-g++-posix \
    --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-shared --disable-static --disable-programs --enable-ffmpeg --enable-ffprobe \
    --disable-doc --disable-debug \
    --enable-gpl --enable-postproc --enable-libx264 --enable-libmp3lame \
    --disable-autodetect --enable-w32threads --enable-zlib \
    --extra-cflags="-I$prefix/include" --extra-ldflags="-L$prefix/lib -static-libgcc" \
    "${ff_components[@]}"
  "${nice_cmd[@]}" make -j"$jobs"
  make install
) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
# key-end
cp "$work/ffmpeg/COPYING.GPLv2" "$prefix/" 2>/dev/null || true
touch "$prefix/.done"
mv "$out.tmp" "$out"
rm -rf "$work"
echo "$out"
