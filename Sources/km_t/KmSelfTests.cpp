#include "KmSelfTests.h"

#include <cstdio>

int KmRunSelfTests()
{
  int failed = 0;
  int run = 0;
  std::printf("km_t self-tests: %d run, %d failed\n", run, failed);
  return failed;
}
