/* What the EE demo and its IOP module's pad and card driver (pad_card_iop.c) agree on. */
#ifndef KESTREL_DEMO_PAD_CARD_H
#define KESTREL_DEMO_PAD_CARD_H

/* The driver's RPC server and its functions. The pad function answers two words (the mode byte,
   the buttons held); the card function one (the run count, or a DEMO_CARD_ failure). */
#define DEMO_DRIVER_SERVER 0x0DE30001u
#define DEMO_DRIVER_PAD 1u
#define DEMO_DRIVER_CARD 2u
/* The tone (tone_iop.c): the first word says what to do, the answer is 1 when it went well. */
#define DEMO_DRIVER_TONE 3u
#define DEMO_TONE_ON 1u
#define DEMO_TONE_OFF 2u
/* The fields at which the demo keys the tone on and off. */
#define DEMO_TONE_ON_FIELD 10
#define DEMO_TONE_OFF_FIELD 20

#define DEMO_CARD_NO_DEVICE (-1)
#define DEMO_CARD_FAILED (-2)
#define DEMO_CARD_BAD_CHECK (-3)
#define DEMO_CARD_BAD_SAVE (-4)

/* The save: a header page and a data page at the start of this block. */
#define DEMO_SAVE_BLOCK 8u
#define DEMO_SAVE_MAGIC 0x4556534Bu /* "KSVE" */

/* The IOP side: starts the driver's server thread; called by the module's start. */
void pad_card_driver_start(void);
void tone_set_up(void);
unsigned tone_call(unsigned what);

#endif
