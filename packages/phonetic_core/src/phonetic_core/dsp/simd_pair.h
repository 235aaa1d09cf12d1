#pragma once
// Two doubles in one SSE2 register, for the inner loops that advance two
// sums with one instruction. GCC's vector extension (Clang has it too); the
// library builds with nothing else.
#include <cstring>

namespace phonetic_core::dsp {

using Pair = double __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace phonetic_core::dsp
