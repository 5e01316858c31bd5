// The install dashboard's files, built into the program so that the page works
// wherever the service is installed, with no file beside it and no internet.
#pragma once

#include <string_view>

namespace quillfern::service {

struct DashboardAsset {
    std::string_view contentType;
    std::string_view body;
};

// The asset at `path` (the request target without its query), or nullptr.
// "/" and "/index.html" give the page; "/app.js", "/app.css",
// "/vendor/uplot.min.js" and "/vendor/uplot.min.css" the rest.
const DashboardAsset* findDashboardAsset(std::string_view path);

}  // namespace quillfern::service
