/*
 * Checks that a default-constructed head starts with slot 0 unbound.
 */
#include "KmBoxI.h"
#include "kmVolumePlotterHead.h"

#include <gtest/gtest.h>

TEST(PlotterHead, Smoke) { _KmVPlotterHead h; EXPECT_EQ(h.GetSlotLayerId(0), -1); }
