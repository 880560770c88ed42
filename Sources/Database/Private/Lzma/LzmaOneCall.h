/* One-call LZMA compression for the encoded scene files' "ENC" blocks, over
   the LZMA SDK's encoder and decoder (built single-threaded into this
   library). The compressed form is the raw LZMA stream without end marker;
   the 5 property bytes come apart in outProps. Results are the SDK's SZ_
   codes (0 = SZ_OK). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KE_LZMA_PROPS_SIZE 5

/* level 0..9, dictSize 0 = the level's default, lc/lp/pb/fb -1 = default.
   numThreads is ignored: the encoder runs on the calling thread. */
int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
                 unsigned char* outProps, size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp,
                 int pb, int fb, int numThreads);

/* Decodes at most *destLen bytes; *destLen and *srcLen become what was
   written and consumed. SZ_ERROR_INPUT_EOF when the input ends before the
   output is full, SZ_ERROR_DATA for a corrupt stream. */
int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize);

#ifdef __cplusplus
}
#endif
