#pragma once
// Whole-file and whole-stream reads for tests, benches and their helpers: one way to do it, through
// the stream buffer. GCC's optimiser sees a null buffer inside std::istreambuf_iterator's inlined
// loop that cannot be there and warns at every such read in an optimised build.
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zxp::testing {

// What is left of the stream; empty for a stream that never opened.
inline std::string readRest(std::istream& in)
{
    std::ostringstream all;
    all << in.rdbuf();
    return std::move(all).str();
}

// The same as bytes of any container built from a char range (images, binary files).
template <class Bytes = std::vector<std::uint8_t>> Bytes readRestAs(std::istream& in)
{
    const std::string all = readRest(in);
    return Bytes(all.begin(), all.end());
}

} // namespace zxp::testing
