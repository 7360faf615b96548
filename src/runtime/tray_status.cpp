/*
 * Turns the upload counters into the tray tooltip and sets it on the main thread. The counters are
 * read with relaxed loads and turned into text first, so only a string crosses threads.
 */
#include "runtime/tray_status.h"

namespace nuvelo {

std::string tray_status_text(std::uint32_t uploaded, std::uint32_t failed, bool uploading) {
  // Uploading wins over the counts. Any failure picks the form with both counts: 3 uploaded with 1
  // failed shows both numbers, while 3 with 0 failed uses the uploaded-only form.
  if (uploading) return "Nuvelo — מעלה עכשיו…";
  if (uploaded == 0 && failed == 0) return "Nuvelo — מוכן";
  if (failed > 0) return "Nuvelo — " + std::to_string(uploaded) + " עלו · " + std::to_string(failed) + " נכשלו";
  return "Nuvelo — " + std::to_string(uploaded) + " מסמכים עלו מאז ההפעלה";
}

void update_tray_status(App& app, const UploadCounters& counters) {
  std::string text = tray_status_text(counters.uploaded_count.load(std::memory_order_relaxed),
                                      counters.failed_count.load(std::memory_order_relaxed),
                                      counters.uploading.load(std::memory_order_relaxed));
  // The job captures app by reference, so app must outlive the posted work.
  app.run_on_main_thread([&app, text = std::move(text)]() mutable { apply_tray_tooltip(app, std::move(text)); });
}

void update_tray_status(App& app) {
  if (const auto counters = app.state<UploadCounters>()) update_tray_status(app, *counters);
}

void apply_tray_tooltip(App& app, std::string text) {
  // When there is no tray with kTrayId, the call does nothing.
  if (auto tray = app.tray(kTrayId)) tray->set_tooltip(std::move(text));
}

}  // namespace nuvelo
