/*
 * Turns clipboard bytes into 8-bit RGBA pixels and writes such pixels out as PNG. decode_image
 * picks the TIFF or PNG decoder by the leading signature, and both decoders refuse a zero side or
 * more than kMaxImagePixels pixels before allocating pixels. TIFF is read straight from memory
 * through the mem_* callbacks over a MemoryFile.
 */
#include "uploader/image_codec.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace nuvelo {
namespace {

// A read cursor over borrowed bytes; the view must outlive the TIFF handle opened on it.
struct MemoryFile {
  std::string_view bytes;
  toff_t pos = 0;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // At or past the end, where a seek may leave pos, a read yields 0 bytes.
  if (f->pos >= f->bytes.size()) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size();
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Returning 0 refuses mapping, so libtiff reads through mem_read.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

void quiet_handler(const char*, const char*, va_list) {}

std::optional<DecodedImage> decode_tiff(std::string_view bytes) {
  // libtiff reports through global handlers; silence them so bad clipboard data does not spam stderr.
  TIFFSetErrorHandler(quiet_handler);
  TIFFSetWarningHandler(quiet_handler);
  MemoryFile file{bytes};
  // Mode "m" keeps libtiff from mapping the data; TIFFClose runs before file leaves scope.
  TIFF* tif = TIFFClientOpen("clipboard", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap);
  if (!tif) return std::nullopt;
  std::optional<DecodedImage> result;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The product is taken in 64 bits: 65,536 by 65,536 would wrap to 0 in 32 bits and pass the
  // limit.
  if (w > 0 && h > 0 && static_cast<uint64_t>(w) * h <= kMaxImagePixels) {
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    // The RGBA interface converts grey, palette, 16-bit and other layouts to 8-bit RGBA for us.
    // It hands out alpha premultiplied (it multiplies unassociated alpha in), while PNG keeps colours straight:
    // without undoing that, every translucent pixel of a capture would come out darker.
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    const bool has_alpha = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 &&
                           (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      DecodedImage img{w, h, std::vector<uint8_t>(raster.size() * 4)};
      for (size_t i = 0; i < raster.size(); ++i) {
        const uint32_t a = TIFFGetA(raster[i]);
        const uint32_t rgb[] = {TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i])};
        for (int c = 0; c < 3; ++c) {
          uint32_t v = rgb[c];
          // Undoes the premultiplication with rounding: alpha 128 and a stored 64 give (64 * 255 +
          // 64) / 128 = 128. Alpha 0 and 255 are left alone, and the result is capped at 255.
          if (has_alpha && a > 0 && a < 255) v = std::min<uint32_t>(255, (v * 255 + a / 2) / a);
          img.pixels[i * 4 + c] = static_cast<uint8_t>(v);
        }
        img.pixels[i * 4 + 3] = static_cast<uint8_t>(a);
      }
      result = std::move(img);
    }
  }
  TIFFClose(tif);
  return result;
}

std::optional<DecodedImage> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the size check below runs before the pixel buffer exists.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 ||
      static_cast<uint64_t>(image.width) * image.height > kMaxImagePixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Set after the header, RGBA makes libpng convert grey, palette and 16-bit input; PNG_IMAGE_SIZE
  // then counts width * height * 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<DecodedImage> decode_image(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))) return decode_tiff(bytes);
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  return std::nullopt;
}

bool write_png(const DecodedImage& img, std::FILE* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  // Row stride 0 means rows packed one after another, as DecodedImage keeps them.
  const bool ok = png_image_write_to_stdio(&image, out, 0, img.pixels.data(), 0, nullptr);
  png_image_free(&image);
  // A failed write may show only at the flush or in the stream's error flag.
  return ok && std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace nuvelo
