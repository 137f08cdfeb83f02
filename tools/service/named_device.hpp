// named_device.hpp - ties a journal entry to the device its body names, so that the page can
// show a refused call under that device even when no live session says who sent it.
//
//   name_device(entry);   // entry.device set from the device element (the login's first)
//                         // when still unknown;
//                         // entry.device_named when no live session vouches for it
#pragma once

#include "journal.hpp"

#include <string>
#include <string_view>

namespace korvane::service {

// The text of the first device element of an envelope (any prefix), its five predefined
// entities decoded; "" when there is none or it holds markup.
std::string device_in_envelope(std::string_view envelope);

// Sets entry.device from the fields read, or from the envelope when the request was refused
// before its fields were read, unless a session or login gave it already; marks the device as
// named by the body when no live session stands behind the entry.
void name_device(JournalEntry &entry);

}  // namespace korvane::service
