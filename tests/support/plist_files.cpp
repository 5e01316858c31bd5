/*
 * Wraps XML text in a property-list document and encodes XML or nodes as binary; bodies and
 * entries go in unescaped, so callers must pass well-formed XML.
 */
#include "support/plist_files.h"

#include "support/plist_entries.h"

#include <cstdint>
#include <stdexcept>

namespace quillfern::testing {

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

std::string dictWith(const std::string& entries) {
    return xmlPlist("<dict>" + entries + "</dict>");
}

std::string toBinaryPlist(const std::string& xml) {
    plist_t root = parsePropertyList(xml);
    if (root == nullptr) {
        throw std::runtime_error("fixture is not a property list");
    }
    std::string bytes = binaryPlistOf(root);
    plist_free(root);
    return bytes;
}

std::string binaryPlistOf(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    if (bytes == nullptr) {
        throw std::runtime_error("libplist wrote no binary form");
    }
    // Copied by length, because binary data may hold NUL bytes, and before libplist's buffer is
    // freed.
    std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    return binary;
}

}  // namespace quillfern::testing
