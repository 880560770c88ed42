// The engine library's self-tests, as the studio executable runs them before
// the application shell exists: one result line per self-test on the standard
// output, then a summary line.
#pragma once

// Returns the number of failed self-tests.
int KmRunSelfTests();
