#pragma once
// The inspector's page: static files compiled into the client from
// client/src/monitor/inspect_page/, so nothing outside the program is
// needed to show it.
#include <cstddef>
#include <string_view>

namespace velmora {

struct inspectPageFile {
  std::string_view name;  // "index.html"
  std::string_view contentType;
  std::string_view bytes;
};

// The file of that name; null when there is none.
const inspectPageFile* findInspectPageFile(std::string_view name);

}  // namespace velmora
