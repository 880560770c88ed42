/*
 * Provides the six instantiations that the header's extern template declarations promise.
 */
#include "LegacyBitmapImpl.h"

template struct Bitmap<uint8_t>;
template struct Bitmap<uint16_t>;
template struct Bitmap<uint32_t>;
template struct Bitmap<ke::Colori>;
template struct Bitmap<KmHalf3>;
template struct Bitmap<KmFloat3>;
