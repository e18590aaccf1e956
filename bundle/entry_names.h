// Names that a zip archive gives its entries, judged before anything is unpacked.
#pragma once

#include <string_view>

namespace kestralon::standin {

// A relative name with no ".." element: it lands inside the folder.
bool safeName(std::string_view name);

// Whether a link named entry (a safe name) that points at target resolves inside the folder, at
// every step of the way.
bool staysInside(std::string_view entry, std::string_view target);

}  // namespace kestralon::standin
