/*
 * Runs the bitfield adapter check, prints its result and a summary, and returns the failure count.
 */
#include "KmSelfTests.h"

#include "TBitfieldSizedArrayAdapter.h"

#include <cstdio>

int KmRunSelfTests()
{
  int failed = 0;
  int run = 0;

  {
    const auto [fails, successes] = KmRunBitfieldAdapterSelfTest();
    ++run;
    // Zero comparisons also count as failure, so a check that ran nothing cannot pass.
    const bool ok = fails == 0 && successes > 0;
    if (!ok) ++failed;
    std::printf("%s bitfield sized-array adapter: %lld comparisons failed, %lld succeeded\n", ok ? "[ OK ]" : "[FAIL]",
                static_cast<long long>(fails), static_cast<long long>(successes));
  }

  std::printf("km_t self-tests: %d run, %d failed\n", run, failed);
  return failed;
}
