// The Flatpak bundle's readers on any bytes: the same input as AppStream
// metainfo XML and as a /.flatpak-info key file.
//
// Invariants:
// - a name or version found is non-empty valid UTF-8 without a NUL and
//   without blanks at either end;
// - reading the same bytes again gives the same facts (no state is left in
//   libxml2 between documents);
// - an application identifier found passes the identifier check and stands
//   in the input as it is (the key file has no escapes an identifier needs).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/flatpak_bundle.h"
#include "platform/utf8.h"

namespace {

namespace linux_impl = quillfern::platform::linux_impl;

void checkText(const std::optional<std::string>& text) {
    if (!text) {
        return;
    }
    FUZZ_CHECK(!text->empty());
    FUZZ_CHECK(quillfern::platform::isValidUTF8(*text));
    FUZZ_CHECK(text->find('\0') == std::string::npos);
    constexpr std::string_view kBlanks = " \t\r\n";
    FUZZ_CHECK(kBlanks.find(text->front()) == std::string_view::npos);
    FUZZ_CHECK(kBlanks.find(text->back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    linux_impl::AppStreamFacts facts = linux_impl::parseAppStream(bytes);
    checkText(facts.name);
    checkText(facts.version);
    linux_impl::AppStreamFacts again = linux_impl::parseAppStream(bytes);
    FUZZ_CHECK(again.name == facts.name);
    FUZZ_CHECK(again.version == facts.version);

    std::optional<std::string> id = linux_impl::flatpakAppId(bytes);
    if (id) {
        FUZZ_CHECK(linux_impl::isFlatpakAppId(*id));
        FUZZ_CHECK(bytes.find(*id) != std::string_view::npos);
    }
    return 0;
}
