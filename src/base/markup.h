#pragma once
#include <string>
#include <string_view>

namespace nuvelo {

// Notification servers may read a body as markup: '&', '<' and '>' are written as entities so a file name shows
// as it is and never as markup. Everything else is left as it stands.
std::string escape_notification_markup(std::string_view text);

}  // namespace nuvelo
