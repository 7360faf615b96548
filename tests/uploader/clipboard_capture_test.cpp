/*
 * Checks that a clipboard image becomes a PNG in the captures folder, that its path is queued, and
 * that the user is notified; it also checks what happens when there is no image or the folder
 * cannot be written. The fixture gives each test a temporary home, a recording app on a manual
 * clock, and a DaemonQueues built on that app, which queued() reads from. make_tiff writes real
 * TIFF files through libtiff, so the capture's TIFF reading is tested against real files.
 * decode_image and write_png check the output, and also build PNG input.
 */
#include "uploader/clipboard_capture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <regex>

#include "daemon_queues.h"
#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "temp_home.h"
#include "uploader/image_codec.h"

namespace nuvelo {
namespace {

using testing::read_text;

// A TIFF made by libtiff itself: `samples` channels of `bits` each, every sample set from `value(x, y, s)`.
std::string make_tiff(const std::filesystem::path& where, uint32_t w, uint32_t h, uint16_t samples, uint16_t bits,
                      uint16_t photometric, uint32_t (*value)(uint32_t, uint32_t, uint16_t)) {
  // The whole image is one strip (ROWSPERSTRIP = h) with interleaved samples, so the file is
  // written one scanline at a time. The result is the file's bytes read back, ready to hand to the
  // clipboard.
  TIFF* tif = TIFFOpen(where.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  // One scanline holds w * samples * bits / 8 bytes; a 2x2 RGB image at 16 bits gives 2*3*16/8 =
  // 12 bytes per row.
  std::vector<uint8_t> row(w * samples * bits / 8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      for (uint16_t s = 0; s < samples; ++s) {
        const uint32_t v = value(x, y, s);
        // Any bit depth other than 8 is written as 16-bit samples, in the machine's byte order.
        if (bits == 8) row[(x * samples + s)] = static_cast<uint8_t>(v);
        else reinterpret_cast<uint16_t*>(row.data())[x * samples + s] = static_cast<uint16_t>(v);
      }
    // The final argument is the sample plane, which matters only for separate planes; here the
    // samples are contiguous.
    TIFFWriteScanline(tif, row.data(), y, 0);
  }
  TIFFClose(tif);
  return read_text(where);
}

// Members are built in declaration order, and queues takes app, so app must be declared before
// queues.
class ClipboardCapture : public ::testing::Test {
 protected:
  std::vector<std::string> queued() { return queues.queued(); }
  testing::TempHome home;
  // Time stands still: two captures always fall within the same second of the name, however slow the run.
  testing::RecordingApp app{ManualTime{}};
  testing::DaemonQueues queues{app};
};

// Each pixel is x*40 + y*100, so the largest, at (2,1), is 180 and fits in a byte. The grey value
// must appear in R, G and B, with alpha fixed at 255.
TEST_F(ClipboardCapture, GreyTiffBecomesAnOpaqueRgbaPngAndIsQueued) {
  app.set_clipboard_image(make_tiff(home.path() / "g.tif", 3, 2, 1, 8, PHOTOMETRIC_MINISBLACK,
                                    [](uint32_t x, uint32_t y, uint16_t) { return x * 40 + y * 100; }));
  // Only the press (true) starts a capture.
  handle_capture_shortcut(app, true);
  handle_capture_shortcut(app, false);  // the release does nothing
  // The notification arrives from the capture's own work, so the test waits for it and joins the
  // app's tasks before it reads the queue.
  ASSERT_TRUE(app.wait_for_notifications(1));
  app.join_tasks();
  EXPECT_EQ(app.notifications(), (std::vector<testing::Notification>{{"Nuvelo", "מסמך אחד נשלח לנובלו"}}));
  const auto paths = queued();
  ASSERT_EQ(paths.size(), 1u);
  // The file name carries an eight-digit date and a six-digit time.
  EXPECT_TRUE(std::regex_match(paths[0], std::regex(".*/io\\.nuvelo\\.desktop/captures/capture-\\d{8}-\\d{6}\\.png")))
      << paths[0];
  const std::string png = read_text(paths[0]);
  // In a PNG, the 8-byte signature, the chunk length and type, the width and the height take up 24
  // bytes, so the IHDR bit depth and colour type sit at bytes 24 and 25.
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
  auto img = decode_image(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      // Pixels are row-major with four bytes each; for example, (x=2, y=1) starts at (1*3+2)*4 =
      // 20.
      const uint8_t* p = &img->pixels[(y * 3 + x) * 4];
      EXPECT_EQ(p[0], x * 40 + y * 100);
      EXPECT_EQ(p[1], p[0]);
      EXPECT_EQ(p[2], p[0]);
      EXPECT_EQ(p[3], 255);
    }
}

// The first channel is 65535 and the third is 32896, which is 128*257. Dividing by 257 or keeping
// the high byte both give 128, so the expected pixel is 255, 0, 128, 255.
TEST_F(ClipboardCapture, SixteenBitTiffAndPngForms) {
  const std::string rgb16 = make_tiff(home.path() / "c.tif", 2, 2, 3, 16, PHOTOMETRIC_RGB,
                                      [](uint32_t, uint32_t, uint16_t s) { return s == 0 ? 65535u : s == 1 ? 0u : 32896u; });
  auto img = decode_image(rgb16);
  ASSERT_TRUE(img);
  EXPECT_EQ(std::vector<uint8_t>(img->pixels.begin(), img->pixels.begin() + 4), (std::vector<uint8_t>{255, 0, 128, 255}));

  // A clipboard that hands out PNG instead of TIFF still gives a capture.
  std::FILE* f = std::fopen((home.path() / "x.png").c_str(), "wb");
  // This PNG file, not a TIFF, becomes the clipboard's content.
  ASSERT_TRUE(write_png(*img, f));
  std::fclose(f);
  app.set_clipboard_image(read_text(home.path() / "x.png"));
  capture_clipboard_image(app, captures_folder(app));
  // The manual clock does not move, so both names share the same second; the second file gets a
  // "-1" suffix.
  capture_clipboard_image(app, captures_folder(app));  // within the same second: a second file, not an overwrite
  const auto paths = queued();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_TRUE(paths[1].ends_with("-1.png")) << paths[1];
  // PNG input is stored byte for byte, not re-encoded.
  EXPECT_EQ(read_text(paths[1]), read_text(home.path() / "x.png"));
}

// There are four clipboards: empty, plain text, and two byte strings that do not decode to an
// image. Each must give the same "no image" notification.
TEST_F(ClipboardCapture, NoImageShowsTheNotificationAndWritesNothing) {
  for (const std::optional<std::string>& clip :
       {std::optional<std::string>{}, std::optional<std::string>{"plain text"},
        std::optional<std::string>{std::string("II*\0garbage", 11)}, std::optional<std::string>{"\x89PNG\r\n\x1a\nxx"}}) {
    app.set_clipboard_image(clip);
    capture_clipboard_image(app, captures_folder(app));
  }
  EXPECT_EQ(app.notifications().size(), 4u);
  for (const auto& n : app.notifications()) EXPECT_EQ(n, (testing::Notification{"Nuvelo", "אין תמונה בלוח ההעתקה"}));
  // A failed capture does not even create the captures folder.
  EXPECT_FALSE(std::filesystem::exists(captures_folder(app)));
  EXPECT_TRUE(queued().empty());
}

// The image is valid, but the folder cannot be made. The capture ends with no notification and
// nothing queued.
TEST_F(ClipboardCapture, UnwritableFolderEndsSilently) {
  app.set_clipboard_image(make_tiff(home.path() / "g.tif", 1, 1, 1, 8, PHOTOMETRIC_MINISBLACK,
                                    [](uint32_t, uint32_t, uint16_t) { return 7u; }));
  // A regular file sits at the captures folder's path, so the folder cannot be created.
  testing::write_text(captures_folder(app), "a file where the folder should be");
  capture_clipboard_image(app, captures_folder(app));
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace nuvelo
