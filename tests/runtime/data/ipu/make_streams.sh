#!/bin/sh
# Makes the IPU's test streams and their reference frames in this folder. Run by hand on a machine
# with Debian's ffmpeg installed (apt-get install ffmpeg); the build and CI never run it, they use
# the committed files. After running it again, review the tests that read the files
# (tests/runtime/ipu_streams_test.cpp, the demo's clip in demo/mpeg.S and its golden picture).
#
# What it runs, for each clip:
#   ffmpeg -f lavfi -i testsrc2=size=WxH:rate=25 -frames:v N -g 1 -pix_fmt yuv420p -c:v CODEC OPTIONS
#          -f FORMAT NAME.mpg
#   printf '\000\000\001\267' >>NAME.mpg
#   ffmpeg -idct faani -i NAME.mpg -fps_mode passthrough -f rawvideo -pix_fmt yuv420p NAME.yuv
# The first encodes N intra-only pictures (-g 1) of ffmpeg's test pattern; the second appends the
# sequence end code (00 00 01 B7) that ends a stream and that ffmpeg's raw output leaves out; the
# third decodes the stream with ffmpeg's floating-point inverse DCT into raw 4:2:0 frames (Y, then
# Cb, then Cr, per frame): the reference the tests compare with.
set -eu
cd "$(dirname "$0")"
command -v ffmpeg >/dev/null || { echo "make_streams.sh: ffmpeg is not installed" >&2; exit 1; }

# clip NAME WIDTH HEIGHT FRAMES CODEC [OPTIONS...]
clip() {
    name=$1 width=$2 height=$3 frames=$4 codec=$5
    shift 5
    case $codec in
        mpeg1video) format=mpeg1video ;;
        *) format=mpeg2video ;;
    esac
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=${width}x${height}:rate=25" -frames:v "$frames" -g 1 \
        -pix_fmt yuv420p -c:v "$codec" "$@" -f "$format" "$name.mpg"
    # The standard's streams end with the sequence end code; ffmpeg's raw output leaves it out.
    printf '\000\000\001\267' >>"$name.mpg"
    ffmpeg -v error -y -idct faani -i "$name.mpg" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$name.yuv"
    echo "$name: $(wc -c <"$name.mpg") bytes of stream, $(wc -c <"$name.yuv") bytes of frames"
}

# A custom intra matrix: the default one's slope, steeper, in zigzag order as ffmpeg reads it.
matrix=8,12,12,14,15,14,17,18,18,18,20,20,21,22,24,24,24,24,26,27,28,30,30,30,31,32,34,34,36,38,40,40,40,41,42,44,46,48,48,50,52,53,54,56,58,60,62,62,64,66,68,70,72,74,76,78,80,84,88,92,96,100,104,108

clip mpeg2_default 64 48 2 mpeg2video
clip mpeg2_intra_vlc 64 48 2 mpeg2video -intra_vlc 1
clip mpeg2_alternate_scan 64 48 2 mpeg2video -alternate_scan 1
clip mpeg2_non_linear 64 48 2 mpeg2video -non_linear_quant 1 -qmax 28 -b:v 60k
clip mpeg2_dc9 64 48 2 mpeg2video -dc 9
clip mpeg2_dc10 64 48 2 mpeg2video -dc 10
clip mpeg2_field_dct 64 48 2 mpeg2video -flags +ildct -top 1
clip mpeg2_intra_matrix 64 48 2 mpeg2video -intra_matrix "$matrix"
clip mpeg1 64 48 2 mpeg1video
clip demo 32 32 3 mpeg1video
