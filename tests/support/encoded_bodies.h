// Response bodies in the content codings a session accepts, made cheaply
// however much they decode to: `prefix` and then `mebibytes` MiB of the byte
// `fill`, which every coding shrinks to almost nothing (a "decompression
// bomb"; "{}" and spaces make one that is valid JSON).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfern::testing {

// "Content-Encoding: gzip" (about 1 KiB for each MiB).
std::string gzipBomb(std::string_view prefix, char fill, std::size_t mebibytes);

// "Content-Encoding: deflate", a zlib stream (about 1 KiB for each MiB).
std::string deflateBomb(std::string_view prefix, char fill, std::size_t mebibytes);

// "Content-Encoding: zstd": a frame of a raw block and run-length blocks,
// 4 bytes for each 128 KiB.
std::string zstdBomb(std::string_view prefix, char fill, std::size_t mebibytes);

// "Content-Encoding: br" (libbrotlienc at its fastest setting: about 200
// bytes for each MiB).
std::string brotliBomb(std::string_view prefix, char fill, std::size_t mebibytes);

}  // namespace quillfern::testing
