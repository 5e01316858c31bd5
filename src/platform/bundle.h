// The app's main bundle: its identifier and its information property list.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/data.h"

namespace quillfern::platform {

class Bundle {
  public:
    virtual ~Bundle() = default;

    // CFBundleIdentifier when the Info.plist holds it as a text; nothing otherwise.
    virtual std::optional<std::string> bundleIdentifier() const = 0;

    // The whole top-level dictionary of the Info.plist; null when there is no
    // readable Info.plist or its top level is not a dictionary.
    virtual std::shared_ptr<const Dictionary> infoDictionary() const = 0;
};

}  // namespace quillfern::platform
