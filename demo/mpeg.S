# The demo's MPEG clip and its reference frames, from tests/runtime/data/ipu (made by
# make_streams.sh there): a 32 x 32 MPEG-1 stream of three intra pictures, ended by the sequence
# end code and padded with zeros to a whole quadword for DMA channel 4, and ffmpeg's decoding of
# it, three 4:2:0 frames of 1536 bytes.
        .section .rodata
        .balign 16
        .globl  mpeg_clip
mpeg_clip:
        .incbin "tests/runtime/data/ipu/demo.mpg"
mpeg_clip_end:
        .balign 16
        .globl  mpeg_clip_size
mpeg_clip_size:
        .word   mpeg_clip_end - mpeg_clip

        .balign 16
        .globl  mpeg_reference
mpeg_reference:
        .incbin "tests/runtime/data/ipu/demo.yuv"
