// read_dds: the file is checked and its decoder chosen from the headers
// (container.cpp); the decoder writes the pixels straight into the channel
// layout the caller gets, so the whole call is one pass over the surface and
// one allocation.
#include "dds/read_dds.hpp"

#include "dds/blocks.hpp"
#include "dds/container.hpp"
#include "dds/uncompressed.hpp"

namespace kelvor {

Outcome<Image> adjust_channels(Image image, unsigned channels) {
    if (image.channels == channels) return image;
    if (channels < 1 || channels > 4 || image.channels < 1 || image.channels > 4) {
        return Failure{"Unsupported DDS channel count"};
    }
    const std::uint64_t pixels = image.height * image.width;
    const std::uint64_t bytes = pixels * channels;
    auto buf = Buffer::zeroed(bytes);
    if (!buf) return Failure::no_memory(bytes);
    dds::convert_pixels(image.pixels.data(), unsigned(image.channels), buf->data(), channels,
                        pixels);
    return Image{std::move(*buf), image.height, image.width, channels};
}

Outcome<Image> read_dds(std::span<const std::uint8_t> data) {
    using namespace dds;
    const cpu::Level level = cpu::level();
    auto selected = select_format(data);
    if (!selected.ok()) return selected.failure();
    const Selection& s = selected.value();
    const Bytes pixels = data.subspan(s.offset);
    const unsigned out = s.out_channels;

    Outcome<Image> decoded = Failure{};
    switch (s.path) {
        case Selection::Path::Masked:
            decoded = decode_masked(pixels, s.height, s.width, s.alpha, s.bit_count, s.masks, out, level);
            break;
        case Selection::Path::Packed:
            decoded = copy_packed(pixels, s.height, s.width, s.channels, s.swap, out, level);
            break;
        case Selection::Path::Palette:
            decoded = expand_palette(pixels, s.height, s.width, out);
            break;
        case Selection::Path::Blocks:
            decoded = decode_blocks(s.format, pixels, s.height, s.width, out, level);
            break;
    }
    if (!decoded.ok()) return decoded;
    // The decoders already deliver `out` channels; this keeps the result
    // right should one of them ever hand back its own layout.
    return adjust_channels(std::move(decoded.value()), out);
}

}  // namespace kelvor
