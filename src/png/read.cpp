// read_png: a PNG file (the PNG standard, ISO/IEC 15948; of an APNG
// file the default image) decoded to 8-bit samples, in four steps:
//   1. the chunks before the image data (chunks.cpp),
//   2. the output layout from the colour type and transparency (output.cpp),
//   3. the image data inflated (inflate.hpp) into filtered rows, pass by
//      pass for Adam7 interlacing,
//   4. every row reconstructed (unfilter.hpp) and transformed into the
//      output.
// Non-interlaced 8-bit images inflate straight into the end of the output
// buffer and are reconstructed in place, one byte lower per row.
#include "png/read.hpp"

#include <algorithm>
#include <vector>

#include "png/chunks.hpp"
#include "png/inflate.hpp"
#include "png/output.hpp"
#include "png/unfilter.hpp"

namespace kelvor {
namespace {

using namespace png;
using u128 = unsigned __int128;

constexpr std::uint64_t MAX_OUTPUT = 0x7fffffffffffffffull;
// Slack after the buffers the row kernels read and write.
constexpr std::size_t PAD = 64;

// One Adam7 pass (or the whole image): its first pixel, its pixel spacing
// and its size.
struct Pass {
    std::uint64_t x0, y0, dx, dy, width, height;
};

// The filtered rows of an image: its passes, the rows of each, and the
// number of bytes they take together.
struct RowPlan {
    std::vector<Pass> passes;
    std::vector<RowRun> rows;  // one run per pass
    u128 raw_size = 0;
    unsigned bpp = 1;  // bytes per complete pixel, at least 1
};

std::vector<Pass> passes_of(const Header& h) {
    if (!h.interlace) return {{0, 0, 1, 1, h.width, h.height}};
    static constexpr std::uint8_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<Pass> out;
    for (auto& a : adam7) {
        std::uint64_t w = h.width > a[0] ? (h.width - a[0] + a[2] - 1) / a[2] : 0;
        std::uint64_t hh = h.height > a[1] ? (h.height - a[1] + a[3] - 1) / a[3] : 0;
        out.push_back({a[0], a[1], a[2], a[3], w, hh});
    }
    return out;
}

RowPlan plan_rows(const Header& h) {
    RowPlan plan;
    const unsigned bits = samples_per_pixel(h.colour) * h.depth;
    plan.bpp = std::max(1u, bits / 8);
    plan.passes = passes_of(h);
    for (auto& ps : plan.passes) {
        if (ps.width == 0 || ps.height == 0) {
            plan.rows.push_back({0, 0});
            continue;
        }
        const std::uint64_t len = (ps.width * bits + 7) / 8 + 1;
        plan.rows.push_back({ps.height, len});
        plan.raw_size += u128(len) * ps.height;
    }
    return plan;
}

// Reconstructs the filtered rows at `raw` and writes them to `image` as
// `out` says; each row's filter type was checked while inflating, except
// that a row may still name an unknown one when the stream ended cleanly.
std::optional<Failure> reconstruct(cpu::Level level, const Header& h, const Output& out, const RowPlan& plan,
                                   const std::uint8_t* raw, std::uint8_t* image) {
    const unfilter_kernels::Kernels unfilter = unfilter_kernels::select(level);
    const output_kernels::Kernels output = output_kernels::select(level);
    std::uint64_t max_row = 0;
    for (auto& run : plan.rows) max_row = std::max(max_row, run.length);
    const std::uint64_t scratch_row = max_row + ROW_SLACK + PAD;
    auto scratch_buffer = Buffer::zeroed(4 * scratch_row);
    if (!scratch_buffer) return Failure::no_memory(4 * scratch_row);
    std::uint8_t* zero = scratch_buffer->data();
    std::uint8_t* cur = zero + scratch_row;
    std::uint8_t* prev_buf = cur + scratch_row;
    std::uint8_t* high = prev_buf + scratch_row;
    const bool interlaced = h.interlace != 0;
    // Filters work byte by byte, each byte from the same byte of the
    // neighbouring pixels: the high bytes of 16-bit samples reconstruct on
    // their own, and the low bytes are never needed for cut samples.
    const bool high_only = out.kind == Transform::Strip16;
    const unsigned ch = out.channels;
    const unsigned bpp = plan.bpp;
    const std::uint64_t out_stride = std::uint64_t(h.width) * ch;
    const std::uint8_t* src = raw;
    for (std::size_t k = 0; k < plan.passes.size(); ++k) {
        const Pass& ps = plan.passes[k];
        if (ps.width == 0 || ps.height == 0) continue;
        const std::uint64_t rb = plan.rows[k].length - 1;
        const std::uint8_t* prev = zero;
        const std::size_t step = static_cast<std::size_t>(ps.dx) * ch;
        for (std::uint64_t r = 0; r < ps.height; ++r, src += rb + 1) {
            const std::uint8_t f = src[0];
            if (f > 4) return bad_filter(f);
            std::uint8_t* dst_row = image + (ps.y0 + r * ps.dy) * out_stride + ps.x0 * ch;
            if (!interlaced && out.kind == Transform::Copy) {
                // Reconstructed in place, one byte lower per row.
                unfilter_row(unfilter, f, dst_row, src + 1, prev, rb, bpp);
                prev = dst_row;
                continue;
            }
            if (high_only) {
                output.strip16(src + 1, high, rb / 2);
                if (!interlaced) {
                    unfilter_row(unfilter, f, dst_row, high, prev, rb / 2, bpp / 2);
                    prev = dst_row;
                    continue;
                }
                unfilter_row(unfilter, f, cur, high, prev, rb / 2, bpp / 2);
                place(cur, dst_row, ps.width, ch, step);
                prev = cur;
                std::swap(cur, prev_buf);
                continue;
            }
            unfilter_row(unfilter, f, cur, src + 1, prev, rb, bpp);
            transform_row(output, out, cur, dst_row, ps.width, step);
            prev = cur;
            std::swap(cur, prev_buf);
        }
    }
    return std::nullopt;
}

}  // namespace

Outcome<Image> read_png(std::span<const std::uint8_t> data) {
    const cpu::Level level = cpu::level();
    auto metadata = read_metadata(data);
    if (!metadata.ok()) return metadata.failure();
    const Metadata& m = metadata.value();
    const Header& h = m.header;

    const Output out = choose_output(m);
    const u128 out_size = u128(h.width) * out.channels * h.height;
    if (out_size > MAX_OUTPUT) return Failure{"PNG too large"};
    const std::uint64_t out_bytes = static_cast<std::uint64_t>(out_size);

    const RowPlan plan = plan_rows(h);
    const std::uint64_t needed = plan.raw_size > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(plan.raw_size);
    Buffer pixels;
    Buffer separate_raw;
    std::uint8_t* raw = nullptr;
    {
        ImageStream stream(collect_image_data(data, m.image_data));
        // The filtered rows share the output buffer unless the image is
        // interlaced (rows land all over it) or 16-bit (the buffer would be
        // twice the image and the array would keep it so). Split image data
        // is inflated where it lies when joining it would cost more memory
        // than the image itself.
        const bool separate = h.interlace != 0 || out.kind == Transform::Strip16;
        const u128 working = separate ? plan.raw_size + out_size : std::max(plan.raw_size, out_size);
        const bool chunkwise = stream.chunks() > 1 && working + stream.size() > 3 * out_size;

        if (auto f = stream.failure_before_output(needed, plan.rows)) return *f;

        // The output buffer; when shared, the filtered rows sit at its end and
        // are consumed from the front as output rows fill it.
        const std::uint64_t capacity = separate ? out_bytes : std::max(out_bytes, needed);
        auto image_buffer = Buffer::uninitialised(capacity + PAD);
        if (!image_buffer) return Failure::no_memory(capacity + PAD);
        pixels = std::move(*image_buffer);
        if (separate) {
            auto b = Buffer::uninitialised(needed + PAD);
            if (!b) return Failure::no_memory(needed + PAD);
            separate_raw = std::move(*b);
            raw = separate_raw.data();
        } else {
            raw = pixels.data() + (capacity - needed);
        }
        if (auto f = stream.inflate(raw, needed, plan.rows, chunkwise)) return *f;
    }  // the joined stream, if any, is freed here

    if (auto f = reconstruct(level, h, out, plan, raw, pixels.data())) return *f;

    pixels.truncate(out_bytes);
    return Image{std::move(pixels), h.height, h.width, out.channels};
}

}  // namespace kelvor
