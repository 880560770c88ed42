// The studio executable. Until the application shell exists it runs the
// engine library's self-tests and reports them through its exit code.
#include "km_t/KmSelfTests.h"

int main(int, char**)
{
  return KmRunSelfTests() == 0 ? 0 : 1;
}
