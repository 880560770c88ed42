// The ASE list readers of kmImport3D over a text: the first byte picks the reader, the
// rest is the list as it follows its opening line. Every result must hold a known status
// and no more elements than the text has lines.
#include "FuzzCommon.h"
#include "kmImport3D/kmImportASEParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  static const KmAseListReader kReaders[] = {
      KmAseReadFloatBezierKeys, KmAseReadShapeLine, KmAseReadRotSamples, KmAseReadPosSamples, KmAseReadScaleSamples,
      KmAseReadVertices,        KmAseReadFaces,     KmAseReadTVertices,  KmAseReadTFaces,     KmAseReadCVertices,
      KmAseReadCFaces,          KmAseReadNormals,   KmAseSkipLine};
  const KmAseListReader reader = kReaders[data[0] % (sizeof kReaders / sizeof kReaders[0])];
  FILE* file = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  if (!file) return 0;
  size_t lines = 1;
  for (size_t i = 1; i < size; ++i) lines += data[i] == '\n';
  KmAseListResult* result = reader(file);
  if (result) {
    ke::fuzz::Require(result->status <= 3, "a known status");
    ke::fuzz::Require(!result->list || result->list->count <= lines, "no more elements than lines");
    KmAseListResult::Destroy(result);
  }
  std::fclose(file);
  return 0;
}
