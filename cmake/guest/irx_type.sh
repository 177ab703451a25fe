#!/bin/sh
# Copies a module linked by irx.ld ($1) to $2 and sets its ELF type (the 16-bit field at byte 16)
# to 0xFF81, the type of an IOP module.
set -e
cp "$1" "$2"
printf '\201\377' | dd of="$2" bs=1 seek=16 count=2 conv=notrunc status=none
