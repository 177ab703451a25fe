/* The overlay's bytes, linked for the window (0x01F00000) and for a place outside every segment
   of the program (0x01000000), as read-only data of the program. */
        .section .rodata
        .balign 16
        .globl  overlay_window_bytes
        .globl  overlay_window_end
overlay_window_bytes:
        .incbin "overlay_window.bin"
overlay_window_end:
        .balign 16
        .globl  overlay_loaded_bytes
        .globl  overlay_loaded_end
overlay_loaded_bytes:
        .incbin "overlay_loaded.bin"
overlay_loaded_end:
