/* The MPEG stream walker (see mpeg_walk.h): only IPU commands and registers, DMA channels 3 and 4. */
#include "mpeg_walk.h"

#define IPU_CMD 0x10002000u
#define IPU_CTRL 0x10002010u
#define IPU_BP 0x10002020u
#define IPU_IN_FIFO 0x10007010u

#define CTRL_BAD_CODE (1u << 14)
#define CTRL_START_CODE (1u << 15)
#define CTRL_BUSY (1u << 31)

#define CMD_BCLR 0x00000000u
#define CMD_IDEC 0x10000000u
#define CMD_BDEC 0x20000000u
#define CMD_VDEC 0x30000000u
#define CMD_FDEC 0x40000000u
#define CMD_SETIQ 0x50000000u
#define VDEC_ADDRESS_INCREMENT (0u << 26)
#define VDEC_MACROBLOCK_TYPE (1u << 26)
#define SETIQ_NON_INTRA (1u << 27)
#define IDEC_RGB16 (1u << 27)
#define IDEC_DCT_TYPE (1u << 24)
#define BDEC_INTRA (1u << 27)
#define BDEC_RESET_DC (1u << 26)
#define BDEC_FIELD_DCT (1u << 25)

/* DMA channels 3 (fromIPU) and 4 (toIPU). */
#define D3_CHCR 0x1000B000u
#define D3_MADR 0x1000B010u
#define D3_QWC 0x1000B020u
#define D4_CHCR 0x1000B400u
#define D4_MADR 0x1000B410u
#define D4_QWC 0x1000B420u
#define CHCR_FROM_MEMORY 0x1u
#define CHCR_STR 0x100u
#define MAX_QWC 0xFFFFu

/* Start codes. */
#define SC_PICTURE 0x00u
#define SC_SLICE_LAST 0xAFu
#define SC_SEQUENCE 0xB3u
#define SC_EXTENSION 0xB5u
#define SC_SEQUENCE_END 0xB7u
#define EXT_SEQUENCE 1u
#define EXT_QUANT_MATRIX 3u
#define EXT_PICTURE_CODING 8u

/* Macroblock address increment symbols and macroblock type flags, as VDEC returns them. */
#define MB_STUFFING 0x22u
#define MB_ESCAPE 0x23u
#define MB_INTRA 0x01u
#define MB_QUANT 0x10u

/* A command that has not ended after this many looks at IPU_CTRL never will. */
#define BUSY_LOOKS 1000

/* The default intra matrix in raster order; streams transmit matrices in zigzag order. */
static const uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};
static const uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

/* The walk's state beside the caller's record. */
struct Walk {
    struct MpegWalk *w;
    uint32_t next;  /* the next 32 bits, from the latest FDEC */
    int next_valid;
    int mpeg1;
    int progressive_sequence;
    int have_sequence;
    int custom_intra, custom_non_intra;
    /* The picture being decoded. */
    int in_picture;
    int ctrl_set;
    uint32_t ctrl;  /* IPU_CTRL bits 16-29 for it */
    int dct_type;   /* its macroblocks carry a DCT type bit */
    uint32_t frame; /* where its output goes */
    uint32_t decoded;
    uint32_t mb_bytes;
};

static int fail(struct Walk *k, int error) {
    if (k->w->error == MPEG_WALK_OK) k->w->error = error;
    return error;
}

/* Writes a command and waits until it has ended; its result is in IPU_CMD. */
static int run(struct Walk *k, uint32_t command) {
    mpeg_walk_write(IPU_CMD, command);
    k->next_valid = 0;
    for (int i = 0; i < BUSY_LOOKS; ++i)
        if ((mpeg_walk_read(IPU_CTRL) & CTRL_BUSY) == 0) return MPEG_WALK_OK;
    return fail(k, MPEG_WALK_STALL);
}

/* FDEC: skips `n` bits (0-32) and shows the next 32. */
static int skip(struct Walk *k, uint32_t n) {
    if (run(k, CMD_FDEC | n) != MPEG_WALK_OK) return k->w->error;
    k->next = mpeg_walk_read(IPU_CMD);
    k->next_valid = 1;
    return MPEG_WALK_OK;
}

static uint32_t show(struct Walk *k) {
    if (!k->next_valid) skip(k, 0);
    return k->next;
}

/* The next `n` bits (1-32), consumed; 0 once the walk has failed. */
static uint32_t get(struct Walk *k, uint32_t n) {
    const uint32_t v = n == 32 ? show(k) : show(k) >> (32 - n);
    skip(k, n);
    return k->w->error == MPEG_WALK_OK ? v : 0;
}

/* VDEC: one variable-length symbol's value. */
static uint32_t vdec(struct Walk *k, uint32_t table) {
    if (run(k, CMD_VDEC | table) != MPEG_WALK_OK) return 0;
    if (mpeg_walk_read(IPU_CTRL) & CTRL_BAD_CODE) {
        fail(k, MPEG_WALK_BAD_CODE);
        return 0;
    }
    return mpeg_walk_read(IPU_CMD) & 0xFFFFu;
}

/* A macroblock address increment, after any stuffing; each escape adds 33. */
static uint32_t address_increment(struct Walk *k) {
    uint32_t increment = 0;
    while (k->w->error == MPEG_WALK_OK) {
        const uint32_t v = vdec(k, VDEC_ADDRESS_INCREMENT);
        if (v == MB_ESCAPE)
            increment += 33;
        else if (v != MB_STUFFING)
            return increment + v;
    }
    return 0;
}

/* Moves to the next start code (byte-aligned 00 00 01) and returns its last byte, unread. */
static uint32_t next_start_code(struct Walk *k) {
    const uint32_t misaligned = mpeg_walk_read(IPU_BP) & 7u;
    if (misaligned != 0) skip(k, 8 - misaligned);
    while (k->w->error == MPEG_WALK_OK) {
        const uint32_t v = show(k);
        if ((v >> 8) == 1) return v & 0xFFu;
        skip(k, 8);
    }
    return SC_SEQUENCE_END;
}

/* Loads a matrix with SETIQ from the 64 bytes at the read position (when the flag bit before them
   is set) and returns the flag. */
static int load_matrix(struct Walk *k, int non_intra) {
    if (!get(k, 1)) return 0;
    run(k, CMD_SETIQ | (non_intra ? SETIQ_NON_INTRA : 0));
    return 1;
}

/* The default matrices, through the input FIFO before the stream starts. */
static void load_default_matrices(struct Walk *k) {
    for (int non_intra = 0; non_intra < 2 && k->w->error == MPEG_WALK_OK; ++non_intra) {
        run(k, CMD_BCLR);
        for (int i = 0; i < 64; i += 4) {
            uint32_t word = 0;
            for (int b = 3; b >= 0; --b) word = word << 8 | (non_intra ? 16u : kDefaultIntra[kZigzag[i + b]]);
            mpeg_walk_write(IPU_IN_FIFO, word);
        }
        run(k, CMD_SETIQ | (non_intra ? SETIQ_NON_INTRA : 0));
    }
    run(k, CMD_BCLR);
}

static void sequence_header(struct Walk *k) {
    struct MpegWalk *w = k->w;
    w->width = get(k, 12);
    w->height = get(k, 12);
    get(k, 32);  /* aspect ratio, frame rate, bit rate (18), marker, then the first 6 bits of the VBV size */
    get(k, 6);   /* the rest of the VBV buffer size, the constrained-parameters flag */
    /* Without a matrix of its own a sequence uses the default one again. */
    const int intra = load_matrix(k, 0);
    const int non_intra = load_matrix(k, 1);
    if ((!intra && k->custom_intra) || (!non_intra && k->custom_non_intra)) {
        /* The defaults would have to be fed in the middle of the stream. */
        fail(k, MPEG_WALK_UNSUPPORTED);
        return;
    }
    k->custom_intra = intra;
    k->custom_non_intra = non_intra;
    k->have_sequence = 1;
    k->mpeg1 = 1; /* until a sequence extension says otherwise */
    k->progressive_sequence = 1;
}

static void extension(struct Walk *k) {
    const uint32_t id = get(k, 4);
    if (id == EXT_SEQUENCE) {
        get(k, 8); /* profile and level */
        k->progressive_sequence = (int)get(k, 1);
        if (get(k, 2) != 1) fail(k, MPEG_WALK_UNSUPPORTED); /* chroma format other than 4:2:0 */
        k->mpeg1 = 0;
    } else if (id == EXT_QUANT_MATRIX) {
        k->custom_intra |= load_matrix(k, 0);
        k->custom_non_intra |= load_matrix(k, 1);
    } else if (id == EXT_PICTURE_CODING && k->in_picture) {
        get(k, 16); /* f_codes */
        const uint32_t precision = get(k, 2);
        const uint32_t structure = get(k, 2);
        get(k, 1); /* top field first */
        const uint32_t frame_pred_frame_dct = get(k, 1);
        const uint32_t concealment_vectors = get(k, 1);
        const uint32_t q_scale_type = get(k, 1);
        const uint32_t intra_vlc_format = get(k, 1);
        const uint32_t alternate_scan = get(k, 1);
        if (structure != 3 || concealment_vectors) fail(k, MPEG_WALK_UNSUPPORTED);
        k->ctrl |= precision << 16 | alternate_scan << 20 | intra_vlc_format << 21 | q_scale_type << 22;
        k->dct_type = !frame_pred_frame_dct;
    }
}

static void finish_picture(struct Walk *k) {
    if (!k->in_picture) return;
    k->in_picture = 0;
    if (k->decoded != k->w->mb_width * k->w->mb_height) {
        fail(k, MPEG_WALK_BAD_STREAM);
        return;
    }
    ++k->w->pictures;
}

static void picture_header(struct Walk *k) {
    struct MpegWalk *w = k->w;
    if (!k->have_sequence) {
        fail(k, MPEG_WALK_BAD_STREAM);
        return;
    }
    get(k, 10); /* temporal reference */
    const uint32_t type = get(k, 3);
    if (type != 1) {
        fail(k, MPEG_WALK_UNSUPPORTED);
        return;
    }
    w->mb_width = (w->width + 15) / 16;
    w->mb_height = (k->mpeg1 || k->progressive_sequence) ? (w->height + 15) / 16 : 2 * ((w->height + 31) / 32);
    k->mb_bytes = w->format == MPEG_WALK_RGB32 ? 1024 : w->format == MPEG_WALK_RGB16 ? 512 : 768;
    w->frame_bytes = w->mb_width * w->mb_height * k->mb_bytes;
    if ((uint64_t)(w->pictures + 1) * w->frame_bytes > w->output_bytes) {
        fail(k, MPEG_WALK_NO_ROOM);
        return;
    }
    k->frame = w->output + w->pictures * w->frame_bytes;
    k->decoded = 0;
    k->in_picture = 1;
    k->ctrl_set = 0;
    k->ctrl = (k->mpeg1 ? 1u << 23 : 0) | type << 24;
    k->dct_type = 0;
}

/* Starts fromIPU into the picture's output at macroblock `mb`, for `count` macroblocks. */
static void take_output(struct Walk *k, uint32_t mb, uint32_t count) {
    mpeg_walk_write(D3_CHCR, 0);
    mpeg_walk_write(D3_MADR, k->frame + mb * k->mb_bytes);
    mpeg_walk_write(D3_QWC, count * k->mb_bytes / 16);
    mpeg_walk_write(D3_CHCR, CHCR_STR);
}

/* The macroblocks of a slice, one BDEC each, the type and quantiser read before it. */
static uint32_t bdec_slice(struct Walk *k, uint32_t mb, uint32_t qsc) {
    const uint32_t total = k->w->mb_width * k->w->mb_height;
    uint32_t first = mb;
    for (int reset = 1;; reset = 0) {
        if (mb >= total) {
            fail(k, MPEG_WALK_BAD_STREAM);
            return 0;
        }
        const uint32_t type = vdec(k, VDEC_MACROBLOCK_TYPE);
        const uint32_t field = k->dct_type ? get(k, 1) : 0;
        if (type & MB_QUANT) qsc = get(k, 5);
        if (k->w->error != MPEG_WALK_OK) return 0;
        if (!(type & MB_INTRA)) {
            fail(k, MPEG_WALK_UNSUPPORTED);
            return 0;
        }
        take_output(k, mb, 1);
        run(k, CMD_BDEC | BDEC_INTRA | (reset ? BDEC_RESET_DC : 0) | (field ? BDEC_FIELD_DCT : 0) | qsc << 16);
        if (k->w->error != MPEG_WALK_OK) return 0;
        const uint32_t ctrl = mpeg_walk_read(IPU_CTRL);
        if (ctrl & CTRL_BAD_CODE) {
            fail(k, MPEG_WALK_BAD_CODE);
            return 0;
        }
        ++mb;
        if (ctrl & CTRL_START_CODE) return mb - first; /* eight zero bits: the slice is over */
        mb += address_increment(k) - 1;
        if (k->w->error != MPEG_WALK_OK) return 0;
    }
}

static void slice(struct Walk *k, uint32_t code) {
    struct MpegWalk *w = k->w;
    if (!k->in_picture) {
        fail(k, MPEG_WALK_BAD_STREAM);
        return;
    }
    if (!k->ctrl_set) mpeg_walk_write(IPU_CTRL, k->ctrl);
    k->ctrl_set = 1;
    const uint32_t row = code - 1;
    const uint32_t qsc = get(k, 5);
    /* MPEG-2: a first bit 1 is the intra slice flag, with the intra slice bit and 7 reserved bits. */
    if (!k->mpeg1 && (show(k) >> 31) != 0) get(k, 9);
    while (get(k, 1)) get(k, 8); /* extra information, up to a zero bit */
    const uint32_t mb = row * w->mb_width + address_increment(k) - 1;
    const uint32_t total = w->mb_width * w->mb_height;
    if (w->error != MPEG_WALK_OK) return;
    if (row >= w->mb_height || mb >= total) {
        fail(k, MPEG_WALK_BAD_STREAM);
        return;
    }
    uint32_t count = 0;
    if (w->format == MPEG_WALK_BDEC) {
        count = bdec_slice(k, mb, qsc);
    } else {
        /* The slice's pixels run on into the rest of the picture; where fromIPU stopped tells how
           many macroblocks it held. */
        take_output(k, mb, total - mb);
        const uint32_t start = mpeg_walk_read(D3_MADR);
        k->next_valid = 0;
        const uint32_t command =
            CMD_IDEC | (w->format == MPEG_WALK_RGB16 ? IDEC_RGB16 : 0) | (k->dct_type ? IDEC_DCT_TYPE : 0) | qsc << 16;
        if (mpeg_walk_slice(command) != 0) {
            fail(k, (mpeg_walk_read(IPU_CTRL) & CTRL_BAD_CODE) ? MPEG_WALK_BAD_CODE : MPEG_WALK_STALL);
            return;
        }
        if ((mpeg_walk_read(IPU_CTRL) & (CTRL_BAD_CODE | CTRL_START_CODE)) != CTRL_START_CODE) {
            fail(k, MPEG_WALK_BAD_CODE);
            return;
        }
        count = (mpeg_walk_read(D3_MADR) - start) / k->mb_bytes;
        mpeg_walk_write(D3_CHCR, 0);
    }
    if (w->error != MPEG_WALK_OK) return;
    ++w->slices;
    k->decoded += count;
}

int mpeg_walk(struct MpegWalk *w) {
    struct Walk k = {0};
    k.w = w;
    w->width = w->height = w->mb_width = w->mb_height = w->frame_bytes = 0;
    w->pictures = w->slices = 0;
    w->error = MPEG_WALK_OK;
    const uint32_t quadwords = (w->stream_bytes + 15) / 16;
    if (quadwords > MAX_QWC) return fail(&k, MPEG_WALK_NO_ROOM);

    mpeg_walk_write(D4_CHCR, 0);
    load_default_matrices(&k);
    mpeg_walk_write(D4_MADR, w->stream);
    mpeg_walk_write(D4_QWC, quadwords);
    mpeg_walk_write(D4_CHCR, CHCR_FROM_MEMORY | CHCR_STR);

    while (w->error == MPEG_WALK_OK) {
        const uint32_t code = next_start_code(&k);
        if (w->error != MPEG_WALK_OK) break;
        /* A picture ends where anything but its extensions, user data or slices begins. */
        if (code == SC_SEQUENCE || code == SC_PICTURE || code >= SC_SEQUENCE_END) finish_picture(&k);
        if (code == SC_SEQUENCE_END) break;
        skip(&k, 32);
        if (code == SC_SEQUENCE)
            sequence_header(&k);
        else if (code == SC_EXTENSION)
            extension(&k);
        else if (code == SC_PICTURE)
            picture_header(&k);
        else if (code <= SC_SLICE_LAST)
            slice(&k, code);
        /* groups of pictures, user data and the rest are passed over */
    }
    mpeg_walk_write(D3_CHCR, 0);
    mpeg_walk_write(D4_CHCR, 0);
    return w->error;
}

static uint8_t clamp_byte(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void mpeg_walk_rgb(uint32_t y, uint32_t cb, uint32_t cr, uint8_t rgb[3]) {
    const int32_t luma = 149 * (int32_t)(y < 16 ? 16 : y) - 2320;
    const int32_t b = (int32_t)cb - 128;
    const int32_t r = (int32_t)cr - 128;
    /* Shifts of negative sums round toward minus infinity: written as floor divisions so as not
       to rely on the compiler's right shift of negative numbers. */
    const int32_t sums[3] = {luma + 204 * r, luma - 50 * b - 104 * r, luma + 258 * b};
    for (int i = 0; i < 3; ++i) {
        const int32_t s = sums[i];
        rgb[i] = clamp_byte(s >= 0 ? s / 128 : -((-s + 127) / 128));
    }
}

uint32_t mpeg_walk_compare(const uint8_t *picture, int format, uint32_t mb_width, const uint8_t *reference,
                           uint32_t width, uint32_t height, uint32_t tolerance) {
    const uint8_t *cb = reference + width * height;
    const uint8_t *cr = cb + (width / 2) * (height / 2);
    const uint32_t size = format == MPEG_WALK_RGB16 ? 2 : 4;
    uint32_t bad = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *p = picture + ((y / 16) * mb_width + x / 16) * 256 * size + ((y % 16) * 16 + x % 16) * size;
            const uint32_t c = (y / 2) * (width / 2) + x / 2;
            uint8_t want[3];
            mpeg_walk_rgb(reference[y * width + x], cb[c], cr[c], want);
            int got[3];
            int off = 0;
            if (size == 2) {
                const uint32_t v = p[0] | (uint32_t)p[1] << 8;
                for (int i = 0; i < 3; ++i) {
                    got[i] = (int)((v >> (5 * i)) & 31);
                    want[i] >>= 3;
                }
                off = (v & 0x8000) == 0;
            } else {
                for (int i = 0; i < 3; ++i) got[i] = p[i];
                off = p[3] != 0x80;
            }
            for (int i = 0; i < 3; ++i) {
                const int d = got[i] - (int)want[i];
                if (d > (int)tolerance || d < -(int)tolerance) off = 1;
            }
            bad += (uint32_t)off;
        }
    }
    return bad;
}
