/*
 * Wraps the LZMA SDK's buffer-to-buffer encoder and decoder so that one call handles a whole
 * block, with working memory for both directions coming from one malloc-backed allocator.
 */
#include "LzmaOneCall.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <stdlib.h>

static void* OneCallAlloc(void* p, size_t size)
{
  (void)p;
  return size ? malloc(size) : NULL;
}

static void OneCallFree(void* p, void* address)
{
  (void)p;
  free(address);
}

static ISzAlloc gAlloc = {OneCallAlloc, OneCallFree};

int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
                 unsigned char* outProps, size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp,
                 int pb, int fb, int numThreads)
{
  CLzmaEncProps props;
  (void)numThreads;
  /* Puts a default in each field, so it has to run before the assignments below or it would wipe
     out the caller's settings. */
  LzmaEncProps_Init(&props);
  props.level = level;
  props.dictSize = dictSize;
  props.lc = lc;
  props.lp = lp;
  props.pb = pb;
  props.fb = fb;
  props.numThreads = 1;
  return LzmaEncode(dest, destLen, src, srcLen, &props, outProps, outPropsSize, 0, NULL, &gAlloc, &gAlloc);
}

int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize)
{
  ELzmaStatus status;
  SRes res;
  if (propsSize < LZMA_PROPS_SIZE) return SZ_ERROR_UNSUPPORTED;
  res = LzmaDecode(dest, destLen, src, srcLen, props, (unsigned)propsSize, LZMA_FINISH_ANY, &status, &gAlloc);
  /* Input that ends early can come with SZ_OK, so the status decides whether the output is
     complete. */
  if (res == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) return SZ_ERROR_INPUT_EOF;
  return res;
}
