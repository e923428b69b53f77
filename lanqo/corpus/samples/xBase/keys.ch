#ifndef _KEYS_CH
#define _KEYS_CH
#define K_UP    5
#define K_DOWN  24
#define K_ESC   27
#xcommand DEFAULT <v> TO <x> => IF <v> == NIL ; <v> := <x> ; END
#endif
