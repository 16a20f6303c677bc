#pragma once
// The files of the web front's page, compiled into the program.
#include <string_view>

namespace corvane::platform {

struct WebAsset {
    std::string_view name;
    std::string_view contentType;
    std::string_view body;
};

// The asset with this file name ("index.html", "app.js", ...), or null.
const WebAsset* findWebAsset(std::string_view name);

}  // namespace corvane::platform
