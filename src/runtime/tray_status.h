#pragma once
// The tray tooltip that tells how the uploads since start are going.
#include <cstdint>
#include <string>

#include "platform/app.h"
#include "runtime/upload_counters.h"
#include "runtime/windows.h"

namespace nuvelo {

// "Nuvelo — מעלה עכשיו…" while uploading, "Nuvelo — מוכן" before any count, the done/failed form once a failure
// was counted, else the done-since-start form.
std::string tray_status_text(std::uint32_t uploaded, std::uint32_t failed, bool uploading);

// Posts the tooltip for `counters` to the main thread; returns at once.
void update_tray_status(App& app, const UploadCounters& counters);
// The same for the UploadCounters of the managed-state registry; nothing happens when none is registered.
void update_tray_status(App& app);

// On the main thread: sets the tooltip of the tray icon `tray`, when there is one.
void apply_tray_tooltip(App& app, std::string text);

}  // namespace nuvelo
