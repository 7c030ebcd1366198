#!/usr/bin/env bash
# Sound pairs for the automatic-sync tests and bench, made with the ffmpeg
# program as a black box.
#   sync_fixtures.sh speech OUT SECONDS SEED
#       a clean speech recording (synthesised, words drawn by SEED), 48 kHz mono
#   sync_fixtures.sh pair CLEAN CAMERA RECORDING OFFSET LENGTH [DEGRADATIONS [SOURCE]]
#       the camera's sound and the separate recording, LENGTH seconds each, cut
#       from CLEAN so that the recording starts OFFSET seconds after the camera
#       (negative: before); the recording is cut from SOURCE when given (an
#       unrelated sound). DEGRADATIONS, a comma list: noise (camera, SNR 10 dB,
#       pink), echo (camera, a room), lowpass / highpass (camera), rate (the
#       recording at 44.1 kHz), aac (camera: AAC in an MP4 beside a small
#       video; CAMERA should end in .mp4), late (with aac: the camera's sound
#       starts 0.5 s after its picture), quiet (the recording 20 dB down),
#       drift (the recording's clock 40 ppm fast).
set -euo pipefail
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Overall RMS level of a file in dB.
rms_db() { ffmpeg -nostdin -hide_banner -i "$1" -af astats -f null - 2>&1 | sed -n 's/.*RMS level dB: *//p' | tail -1; }

case $1 in
speech)
  out=$2 seconds=$3 seed=$4
  words="river morning paper window seven garden quickly yellow silver mountain orange table pocket summer answer
    bright number travel castle winter station letter market blanket thunder coffee history engine narrow village
    almost basket doctor finger purple rabbit season kitchen bottle candle forest harbour jacket ladder monkey
    pepper ribbon saddle tunnel velvet wagon zebra anchor bridge cabbage dinner feather giant hammer island jungle
    lemon mirror nephew ocean pillow question rocket shadow tiger umbrella violin whistle yesterday zero"
  set -f; list=($words); set +f
  RANDOM=$seed
  text=""
  # About 2.6 words a second; a little over, trimmed below.
  for ((i = 0; i < seconds * 3 + 10; i++)); do
    text+="${list[RANDOM % ${#list[@]}]} "
    ((RANDOM % 7 == 0)) && text+=". "
  done
  tmp=$(mktemp)
  printf '%s\n' "$text" > "$tmp"
  voices=(slt kal awb rms)
  ff -f lavfi -i "flite=textfile=$tmp:voice=${voices[seed % 4]}" -af "aresample=48000,apad" -t "$seconds" -ac 1 -c:a pcm_s16le "$out"
  rm -f "$tmp"
  ;;
pair)
  clean=$2 camera=$3 recording=$4 offset=$5 length=$6 degr=",${7:-},"
  source=${8:-$clean}
  # The recording starts OFFSET after the camera in the story.
  read -r cam0 rec0 < <(awk -v d="$offset" 'BEGIN { if (d >= 0) print 0, d; else print -d, 0 }')
  camf="atrim=start=$cam0:duration=$length,asetpts=PTS-STARTPTS"
  [[ $degr == *,echo,* ]] && camf+=",aecho=0.8:0.7:45|90:0.4|0.25"
  [[ $degr == *,lowpass,* ]] && camf+=",lowpass=f=1500,lowpass=f=1500"
  [[ $degr == *,highpass,* ]] && camf+=",highpass=f=700,highpass=f=700"
  recf="atrim=start=$rec0,asetpts=PTS-STARTPTS"
  # 25000 samples played as 25001: the recorder's clock runs 40 ppm fast.
  [[ $degr == *,drift,* ]] && recf+=",aresample=25000,asetrate=25001,aresample=48000"
  recf+=",atrim=duration=$length"
  [[ $degr == *,quiet,* ]] && recf+=",volume=-20dB"
  [[ $degr == *,rate,* ]] && recf+=",aresample=44100"
  ff -i "$source" -af "$recf" -c:a pcm_s16le "$recording"
  work=$(mktemp -d)
  ff -i "$clean" -af "$camf" -c:a pcm_f32le "$work/cam.wav"
  if [[ $degr == *,noise,* ]]; then
    ff -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.5:seed=11:d=$length" -c:a pcm_f32le "$work/noise.wav"
    gain=$(awk -v s="$(rms_db "$work/cam.wav")" -v n="$(rms_db "$work/noise.wav")" 'BEGIN { print s - 10 - n }')
    ff -i "$work/cam.wav" -i "$work/noise.wav" \
      -filter_complex "[1]volume=${gain}dB[n];[0][n]amix=inputs=2:duration=first:normalize=0" -c:a pcm_f32le "$work/mix.wav"
    mv "$work/mix.wav" "$work/cam.wav"
  fi
  if [[ $degr == *,aac,* ]]; then
    late=0
    [[ $degr == *,late,* ]] && late=0.5
    ff -f lavfi -i "testsrc2=size=64x48:rate=5:duration=$length" -itsoffset $late -i "$work/cam.wav" -map 0 -map 1 \
      -c:v mpeg4 -q:v 8 -c:a aac -b:a 96k -ac 1 -shortest "$camera"
  else
    ff -i "$work/cam.wav" -c:a pcm_s16le "$camera"
  fi
  rm -rf "$work"
  ;;
*)
  echo "usage: $0 speech|pair ..." >&2
  exit 2
  ;;
esac
