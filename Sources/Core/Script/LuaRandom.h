// The process-wide random engine of scripts: the "Random" table (LuaReg_Random) and
// the state's replacements of math.random / math.randomseed draw from this one
// MT19937-64, so seeding through randomseed fixes the Random sequence too.
//
// Not for ids, tokens or anything that must not be guessed: the seed is one 32-bit
// value and the sequence is predictable from a few outputs.
#pragma once

#include <random>

namespace ke::Random {

// Created and seeded (one 32-bit value from the OS source) on the first call; safe to
// call first from any thread, but draws change it: use it on the script thread only.
std::mt19937_64& GetEngine();

// The next output rounded to float, times 2^-64: in [0, 1], exactly 1 for outputs at or
// above 2^64 - 2^39.
float Uniform();

} // namespace ke::Random
