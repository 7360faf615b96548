#pragma once
// The capture shortcut: the image on the clipboard becomes a PNG in the captures folder and goes to intake.
#include <filesystem>

#include "platform/app.h"

namespace nuvelo {

// The support folder's `captures`, or "./captures" when no home folder is known.
fs::path captures_folder(const App& app);

// The shortcut's handler: a press starts one capture in the background and returns at once; a release does
// nothing.
void handle_capture_shortcut(App& app, bool pressed);

// Reads the clipboard image, writes it as captures/capture-<local time>.png and hands the file to intake; shows
// "אין תמונה בלוח ההעתקה" when there is no image. Other failures end it silently.
void capture_clipboard_image(App& app, const fs::path& folder);

}  // namespace nuvelo
