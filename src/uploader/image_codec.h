#pragma once
// Decoding of the clipboard's image forms (TIFF, PNG) into 8-bit RGBA, and PNG encoding.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvelo {

// Not the embedded window icon (context/embedded.h), whose pixels live in the program itself.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

// Larger images count as no image: a clipboard could otherwise make us allocate without bound.
inline constexpr uint64_t kMaxImagePixels = 50'000'000;

// Decodes the first image of a TIFF, or a PNG, chosen by the magic bytes (the clipboard may hand out another
// form than the one asked for). Grey becomes equal red, green and blue; missing alpha becomes 255; 16-bit
// samples are scaled to 8 bits. None for anything that does not decode or is too large.
std::optional<DecodedImage> decode_image(std::string_view bytes);

// Writes an 8-bit RGBA PNG (colour type 6, no interlace) to `out`. False when encoding or writing fails.
bool write_png(const DecodedImage& image, std::FILE* out);

}  // namespace nuvelo
