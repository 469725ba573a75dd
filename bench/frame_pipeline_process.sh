#!/usr/bin/env bash
# The frame pipeline as a whole process: `kavri-dev convert` of a 60 s 1280x720 H.264/AAC clip with
# a crop and a text watermark, against one ffmpeg run with the same crop, the scale back to
# 1280x720 and the encoder arguments that the conversion used, in turn (A B A B ...). Prints each
# run's wall seconds, both medians and the median of the pair-by-pair ratios A/B.
#
# Run by hand, never from ctest, on a machine as quiet as can be had:
#   bench/frame_pipeline_process.sh build/tools/kavri-dev/kavri-dev SCRATCH_DIR [RUNS]
# SCRATCH_DIR (outside the repository, a path without blanks) keeps the clip between calls.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 KAVRI_DEV SCRATCH_DIR [RUNS]" >&2
    exit 2
fi
kavri_dev=$(realpath "$1")
scratch=$(realpath -m "$2")
runs=${3:-5}
mkdir -p "$scratch"
clip=$scratch/clip60.mp4
crop_x=160 crop_y=90 crop_w=960 crop_h=540

if [[ ! -f $clip ]]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 \
        -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
fi

ours=("$kavri_dev" convert "$clip" --format mp4 --out "$scratch/ours.mp4"
      --crop "$crop_x,$crop_y,$crop_w,$crop_h" --text-watermark "Kavri Video Converter")

# A first conversion (not counted) names the encoder's arguments in its log: those after the
# second input (the extracted sound), less the output path.
"${ours[@]}" >"$scratch/first.log" 2>&1
read -ra words <<<"$(grep -m1 -o 'Starting FFmpeg: .*' "$scratch/first.log" | cut -d' ' -f3-)"
inputs=0 first=-1
for i in "${!words[@]}"; do
    if [[ ${words[i]} == -i ]] && (( ++inputs == 2 )); then first=$((i + 2)); break; fi
done
if (( first < 0 )); then
    echo "no encoder command line in $scratch/first.log" >&2
    exit 1
fi
encoder=("${words[@]:first:${#words[@]}-first-1}")
direct=(ffmpeg -y -loglevel warning -i "$clip"
        -vf "crop=$crop_w:$crop_h:$crop_x:$crop_y,scale=1280:720" "${encoder[@]}" "$scratch/direct.mp4")
echo "A: ${ours[*]}"
echo "B: ${direct[*]}"

seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN { print end - start }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

a_times=() b_times=() ratios=()
for ((run = 1; run <= runs; ++run)); do
    a=$(seconds "${ours[@]}")
    b=$(seconds "${direct[@]}")
    a_times+=("$a") b_times+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')")
    printf 'run %d: A %.3f s  B %.3f s  A/B %.3f\n' "$run" "$a" "$b" "${ratios[-1]}"
done
printf 'median: A %.3f s  B %.3f s  A/B %.3f\n' "$(printf '%s\n' "${a_times[@]}" | median)" \
    "$(printf '%s\n' "${b_times[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
uptime
