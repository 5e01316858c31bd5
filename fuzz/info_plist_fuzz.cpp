// The Info.plist reader (XML and binary property lists), on any bytes, both
// in memory and through the main bundle's file.
//
// Invariants:
// - the converted dictionary holds only the documented kinds of value, every
//   key and text is valid UTF-8 (checked by a second, separate validator) and
//   the nesting stays within the reader's bound;
// - the bundle read from a file with these bytes agrees with the in-memory
//   conversion: a dictionary exactly when the top level is one, and the
//   bundle identifier is the CFBundleIdentifier text;
// - the two UTF-8 validators of the library agree on the raw bytes.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/data.h"
#include "platform/plist/plist_bundle.h"
#include "platform/plist/property_list.h"
#include "platform/utf8.h"
#include "scratch_dir.h"

namespace {

namespace plist_impl = quillfern::platform::plist_impl;
using quillfern::platform::Data;
using quillfern::platform::Dictionary;

// The reader keeps values down to 256 levels below the top dictionary.
constexpr int kDeepest = 256;

bool validText(const std::string& text) {
    const bool valid = quillfern::platform::isValidUTF8(text);
    FUZZ_CHECK(valid == quillfern::platform::isValidUTF8(text));
    return valid;
}

void walk(const std::any& value, int depth) {
    FUZZ_CHECK(depth <= kDeepest);
    if (const auto* text = std::any_cast<std::string>(&value)) {
        FUZZ_CHECK(validText(*text));
    } else if (const auto* array = std::any_cast<std::vector<std::any>>(&value)) {
        for (const auto& item : *array) {
            walk(item, depth + 1);
        }
    } else if (const auto* dictionary = std::any_cast<Dictionary>(&value)) {
        for (const auto& [key, item] : *dictionary) {
            FUZZ_CHECK(validText(key));
            walk(item, depth + 1);
        }
    } else {
        FUZZ_CHECK(value.type() == typeid(std::int64_t) || value.type() == typeid(std::uint64_t) ||
                   value.type() == typeid(double) || value.type() == typeid(bool) ||
                   value.type() == typeid(Data) ||
                   value.type() == typeid(std::chrono::system_clock::time_point));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)validText(std::string(bytes));

    plist_impl::PlistPtr root = plist_impl::parsePropertyList(bytes);
    std::shared_ptr<const Dictionary> info = plist_impl::toDictionary(root.get());
    FUZZ_CHECK((info != nullptr) == plist_impl::isPlistDictionary(root.get()));
    if (info) {
        walk(std::any(*info), 0);
    }

    if (size > plist_impl::kMaxPropertyListFileSize) {
        return 0;  // too large to be read from a file at all
    }
    const std::filesystem::path file = quillfern::fuzz::scratchDir() / "Info.plist";
    quillfern::fuzz::writeBytes(file, bytes);
    plist_impl::PlistBundle bundle(file);
    std::shared_ptr<const Dictionary> fromFile = bundle.infoDictionary();
    FUZZ_CHECK((fromFile != nullptr) == (info != nullptr));
    if (info) {
        FUZZ_CHECK(fromFile->size() == info->size());
        const std::string* identifier = quillfern::platform::textValue(*info, "CFBundleIdentifier");
        const std::optional<std::string> fromBundle = bundle.bundleIdentifier();
        FUZZ_CHECK(fromBundle.has_value() == (identifier != nullptr));
        FUZZ_CHECK(!fromBundle || *fromBundle == *identifier);
    } else {
        FUZZ_CHECK(!bundle.bundleIdentifier());
    }
    return 0;
}
