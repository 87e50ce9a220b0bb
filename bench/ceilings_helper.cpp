// The benchmarks' ceiling helper: libdeflate's zlib inflate and level-N
// compression behind a C interface for ctypes, linked exactly as the module
// links libdeflate (its static archive where possible), so the ceilings time
// the same code the module runs. Built only with -DKELVOR_BENCH_CEILINGS=ON;
// bench/ceilings.py builds and loads it.
#include <libdeflate.h>

#include <cstddef>

#define CEILING_API extern "C" __attribute__((visibility("default")))

CEILING_API void* ceiling_decompressor() { return libdeflate_alloc_decompressor(); }

// 0 when `in` inflates to exactly `out_size` bytes.
CEILING_API int ceiling_inflate(void* d, const void* in, std::size_t in_size, void* out, std::size_t out_size) {
    return libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(d), in, in_size, out, out_size,
                                      nullptr);
}

CEILING_API void* ceiling_compressor(int level) { return libdeflate_alloc_compressor(level); }

CEILING_API std::size_t ceiling_compress_bound(void* c, std::size_t in_size) {
    return libdeflate_zlib_compress_bound(static_cast<libdeflate_compressor*>(c), in_size);
}

// The zlib stream's size, 0 when it did not fit in `out_size`.
CEILING_API std::size_t ceiling_compress(void* c, const void* in, std::size_t in_size, void* out,
                                         std::size_t out_size) {
    return libdeflate_zlib_compress(static_cast<libdeflate_compressor*>(c), in, in_size, out, out_size);
}
