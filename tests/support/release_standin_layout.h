// The library layout of the stand-in engine release, shared by the archive builder and by
// the local model server stand-in, which plays the engine: started as "serve" from a
// release's bin/ollama it loads these libraries, as the real engine does, and refuses to
// start when any of them does not resolve to a file.
#pragma once

#include <array>
#include <string_view>

namespace quorvane::testing {

// By the names the engine loads them by: the head of a symbolic-link chain, a hard link,
// a link in a subfolder and a link there that climbs back to its parent folder.
inline constexpr std::array<std::string_view, 4> kEngineLibraries = {
    "lib/ollama/libggml-base.so",
    "lib/ollama/libggml-cpu-haswell.so",
    "lib/ollama/cuda_v12/libcublas.so.12",
    "lib/ollama/cuda_v12/libggml-base.so",
};

}  // namespace quorvane::testing
