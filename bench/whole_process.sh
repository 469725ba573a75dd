#!/usr/bin/env bash
# Whole-process timings: kavri-dev against FFmpeg doing the same work, in paired runs (A B A B ...)
# on the same inputs. Prints each side's median wall time and the median of the pair ratios A/B,
# with the machine's load before and after. Run by hand (never from ctest):
#
#   bench/whole_process.sh [SCRATCH_DIR] [RUNS] [CASE...]
#
# SCRATCH_DIR (default: a new folder under $TMPDIR) keeps the generated clips between calls: a
# 10-minute and a 60-second 1280x720 H.264/AAC clip and 1,000 tiny clips. RUNS defaults to 5.
# CASE is any of copy, transcode, frame_pipeline, detection, add_folder (default: all).
#   copy        kavri-dev convert to the same container    vs  ffmpeg -map 0 -c copy
#   transcode   kavri-dev convert to 960x540 MP4           vs  the FFmpeg command it runs (its Debug log)
#   frame_pipeline  kavri-dev convert with a crop and a text watermark  vs  one ffmpeg run with the same
#               crop, the scale back to 1280x720 and the encoder arguments the conversion used (its log)
#   detection   kavri-dev probe --encoders                 vs  one h264_nvenc one-frame test encode
#   add_folder  kavri-dev invoke add_folder (1,000 clips)  vs  ffprobe over them, as many at a time
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
kavri="$root/build/tools/kavri-dev/kavri-dev"
scratch=${1:-$(mktemp -d "${TMPDIR:-/tmp}/kavri-bench.XXXXXX")}
runs=${2:-5}
shift $(($# > 2 ? 2 : $#))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(copy transcode frame_pipeline detection add_folder)
[ -x "$kavri" ] || { echo "build kavri-dev first: $kavri" >&2; exit 1; }

mkdir -p "$scratch/out" "$scratch/tmp" "$scratch/config"
export TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
parallel=$(($(nproc) > 8 ? $(nproc) : 8))

make_clip() { # name seconds
  [ -s "$scratch/$1" ] && return
  echo "making $1" >&2
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=1280x720:r=25:d=$2" -f lavfi -i "sine=f=440:d=$2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$scratch/$1"
}

make_tiny_clips() {
  [ -d "$scratch/clips1000" ] && return
  echo "making 1,000 tiny clips" >&2
  mkdir -p "$scratch/clips1000"
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=64x64:r=10:d=0.5" -f lavfi -i "sine=d=0.5" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$scratch/clips1000/clip0000.mp4"
  for i in $(seq 1 999); do cp "$scratch/clips1000/clip0000.mp4" "$scratch/clips1000/$(printf 'clip%04d.mp4' "$i")"; done
}

# Wall seconds of one run, its output discarded.
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# name, then A's words, "--", B's words: one warm-up pair, then RUNS pairs.
paired() {
  local name=$1; shift
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  wall "${a[@]}" >/dev/null; wall "${b[@]}" >/dev/null
  local times=()
  for _ in $(seq 1 "$runs"); do times+=("$(wall "${a[@]}") $(wall "${b[@]}")"); done
  printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
pairs = [tuple(map(float, line.split())) for line in sys.stdin if line.strip()]
a = statistics.median(p[0] for p in pairs)
b = statistics.median(p[1] for p in pairs)
r = [p[0] / p[1] for p in pairs]
print(f"{sys.argv[1]:<11} A {a:8.3f} s   B {b:8.3f} s   A/B median {statistics.median(r):.3f} (min {min(r):.3f}, max {max(r):.3f}, {len(pairs)} pairs)")
' "$name"
}

bench_copy() {
  make_clip clip600.mp4 600
  paired copy "$kavri" convert "$scratch/clip600.mp4" --format mp4 --out "$scratch/out/kavri_copy.mp4" -- \
    ffmpeg -y -loglevel warning -i "$scratch/clip600.mp4" -map 0 -c copy "$scratch/out/ffmpeg_copy.mp4"
}

bench_transcode() {
  make_clip clip60.mp4 60
  local out="$scratch/out/kavri_transcode.mp4" command
  command=$("$kavri" convert "$scratch/clip60.mp4" --format mp4 --width 960 --height 540 --out "$out" --verbose 2>&1 |
    sed -n 's/.*\[Fast Transcode\] FFmpeg command: //p' | head -n 1)
  [ -n "$command" ] || { echo "no single-process transcode command in the log" >&2; return 1; }
  read -r -a ffmpeg_words <<<"${command//$out/$scratch/out/ffmpeg_transcode.mp4}"
  paired transcode "$kavri" convert "$scratch/clip60.mp4" --format mp4 --width 960 --height 540 --out "$out" -- \
    "${ffmpeg_words[@]}"
}

bench_frame_pipeline() {
  make_clip clip60.mp4 60
  local ours=("$kavri" convert "$scratch/clip60.mp4" --format mp4 --out "$scratch/out/kavri_frames.mp4"
              --crop 160,90,960,540 --text-watermark "Kavri Video Converter")
  local words=() inputs=0 first=-1 i
  # The encoder's arguments as the log names them: those after its second input (the extracted
  # sound), less the output path.
  read -r -a words <<<"$("${ours[@]}" 2>&1 | sed -n 's/.*Starting FFmpeg: [^ ]* //p' | head -n 1)"
  for i in "${!words[@]}"; do
    if [ "${words[i]}" = -i ]; then
      inputs=$((inputs + 1))
      if [ "$inputs" -eq 2 ]; then first=$((i + 2)); break; fi
    fi
  done
  [ "$first" -ge 0 ] || { echo "no encoder command line in the frame pipeline's log" >&2; return 1; }
  paired frame_pipeline "${ours[@]}" -- ffmpeg -y -loglevel warning -i "$scratch/clip60.mp4" \
    -vf crop=960:540:160:90,scale=1280:720 "${words[@]:first:${#words[@]}-first-1}" "$scratch/out/ffmpeg_frames.mp4"
}

bench_detection() {
  paired detection "$kavri" probe --encoders -- \
    ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=black:s=256x256:d=0.04 -frames:v 1 -c:v h264_nvenc \
    -gpu 0 -f null -
}

probe_all() {
  find "$scratch/clips1000" -name '*.mp4' -print0 |
    xargs -0 -P "$parallel" -n 1 ffprobe -v quiet -print_format json -show_format -show_streams
}

bench_add_folder() {
  make_tiny_clips
  export -f probe_all
  export scratch parallel
  paired add_folder "$kavri" invoke add_folder "{\"path\":\"$scratch/clips1000\"}" -- bash -c probe_all
}

echo "scratch $scratch, $runs pairs, $parallel probes at a time; A = kavri-dev, B = ffmpeg/ffprobe"
echo "load before: $(uptime)"
for c in "${cases[@]}"; do "bench_$c"; done
echo "load after:  $(uptime)"
