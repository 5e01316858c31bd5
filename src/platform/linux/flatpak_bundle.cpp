/*
 * Builds an app's bundle from two files of its Flatpak sandbox. makeFlatpakBundle reads the key
 * file, has flatpakAppId extract and check the identifier, and only then joins that identifier to
 * the metainfo folder to form a file name. parseAppStream turns the metainfo into an optional name
 * and version; when it finds neither, the bundle still exists and holds just its identifier. The
 * noexcept functions turn an exception, such as a failed allocation, into their empty result.
 */
#include "platform/linux/flatpak_bundle.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <time.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <limits>
#include <sstream>

#include "platform/data.h"
#include "platform/posix/files.h"

namespace quillfern::platform::linux_impl {

using posix_impl::FileRead;
using posix_impl::readRegularFile;

namespace {

// A bundle of fixed facts.
class FixedBundle final : public Bundle {
  public:
    FixedBundle(std::string identifier, std::shared_ptr<const Dictionary> info)
        : identifier_(std::move(identifier)), info_(std::move(info)) {}
    std::optional<std::string> bundleIdentifier() const override { return identifier_; }
    std::shared_ptr<const Dictionary> infoDictionary() const override { return info_; }

  private:
    const std::string identifier_;
    const std::shared_ptr<const Dictionary> info_;
};

// Compares ranges instead of calling isalpha, whose answer depends on the locale and which is
// undefined for negative char values.
bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The result is a view into `text` and must not outlive it. For "  1.2\n" the first kept index is
// 2 and the last is 4, so the length is 4 - 2 + 1 = 3.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Matches only elements without a namespace, so a file that declares a default xmlns on its root
// matches nothing here.
bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name)) != 0;
}

// The text of a node list made of text and CDATA nodes alone; nothing when
// it holds anything else, such as an entity reference.
std::optional<std::string> plainText(const xmlNode* children) {
    std::string text;
    for (const xmlNode* child = children; child != nullptr; child = child->next) {
        // Comments are skipped rather than refused, so "Ab", a comment and "c" read as "Abc". An
        // empty list gives an empty string, which nonEmpty later turns into nothing.
        if (child->type == XML_COMMENT_NODE) {
            continue;
        }
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) {
            return std::nullopt;
        }
        if (child->content != nullptr) {
            text += reinterpret_cast<const char*>(child->content);
        }
    }
    return text;
}

// The attribute's value read from the element itself (never from a DTD).
std::optional<std::string> attribute(const xmlNode* element, const char* name) {
    // Walks the element's own attribute list, because xmlGetProp would also return defaults
    // declared in a DTD.
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (a->ns == nullptr && xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>(name))) {
            return plainText(a->children);
        }
    }
    return std::nullopt;
}

// Compares the namespace address rather than the prefix. The attribute's mere presence counts,
// whatever language it holds.
bool hasLanguage(const xmlNode* element) {
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr && xmlStrEqual(a->ns->href, XML_XML_NAMESPACE) &&
            xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>("lang"))) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (!text) {
        return std::nullopt;
    }
    std::string_view kept = trimmed(*text);
    if (kept.empty()) {
        return std::nullopt;
    }
    // `kept` points into the by-value parameter, so it has to be copied before the function
    // returns.
    return std::string(kept);
}

// Seconds since 1970 of a release: its timestamp, else its date.
std::optional<std::int64_t> releaseTime(const xmlNode* release) {
    if (std::optional<std::string> stamp = nonEmpty(attribute(release, "timestamp"))) {
        std::int64_t seconds = 0;
        for (char c : *stamp) {
            // The limit is checked before multiplying: a value of at most (max - 9) / 10 can take
            // one more digit, even a 9, without overflow. A minus sign is not a digit either, so
            // -1 is free to mean "unusable", and the release's date is tried instead.
            if (!isAsciiDigit(c) || seconds > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
                seconds = -1;
                break;
            }
            seconds = seconds * 10 + (c - '0');
        }
        if (seconds >= 0) {
            return seconds;
        }
    }
    std::optional<std::string> date = nonEmpty(attribute(release, "date"));
    if (!date) {
        return std::nullopt;
    }
    // Zeroed so that a date without a time means midnight; 1970-01-02 gives 86400.
    std::tm parts{};
    const char* rest = ::strptime(date->c_str(), "%Y-%m-%d", &parts);
    if (rest == nullptr) {
        return std::nullopt;
    }
    if (*rest == 'T' || *rest == ' ') {
        // The time is parsed into a copy, since a failing strptime may already have changed some
        // fields; the date then keeps its midnight. Text after the seconds, such as a zone offset,
        // is ignored.
        std::tm withTime = parts;
        if (::strptime(rest + 1, "%H:%M:%S", &withTime) != nullptr) {
            parts = withTime;
        }
    }
    // timegm reads the fields as UTC, so the order of releases does not depend on the process's
    // time zone.
    return static_cast<std::int64_t>(::timegm(&parts));
}

// Keeps two candidates in one pass: the first release with a version, and the latest one that also
// has a time. With 1.0 undated, 1.2 at 100 and 1.1 at 50, the answer is 1.2.
std::optional<std::string> newestVersion(const xmlNode* releases) {
    std::optional<std::string> first;
    std::optional<std::string> newest;
    std::int64_t newestTime = 0;
    for (const xmlNode* r = releases->children; r != nullptr; r = r->next) {
        if (!named(r, "release")) {
            continue;
        }
        std::optional<std::string> version = nonEmpty(attribute(r, "version"));
        if (!version) {
            continue;
        }
        if (!first) {
            first = version;
        }
        std::optional<std::int64_t> time = releaseTime(r);
        // Testing `newest` rather than a zero time lets a release dated before 1970 be taken. The
        // strict comparison keeps the earlier entry when two times are equal.
        if (time && (!newest || *time > newestTime)) {
            newest = version;
            newestTime = *time;
        }
    }
    return newest ? newest : first;
}

#if LIBXML_VERSION >= 21200
// libxml2 2.12 made the error pointer const in the handler type, so each signature compiles only
// against its own range of versions.
void ignoreXmlError(void*, const xmlError*) {}
#else
void ignoreXmlError(void*, xmlErrorPtr) {}
#endif

// These deleters hand the objects back to libxml2's own free functions on every return path and on
// exceptions.
struct DocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(xmlParserCtxt* context) const noexcept { xmlFreeParserCtxt(context); }
};

}  // namespace

// makeFlatpakBundle uses an accepted identifier as a file name: '/' is not an allowed character
// and empty elements are refused, so the name stays inside the metainfo folder.
bool isFlatpakAppId(std::string_view id) {
    if (id.empty() || id.size() > 255) {
        return false;
    }
    int elements = 0;
    std::size_t start = 0;
    // The loop also runs when start equals the size, so that a trailing dot shows up as an empty
    // element: "a.b.c." reaches start 6 and is refused. "org.example.App" ends its elements at 3,
    // 11 and 15, and start 16 stops the loop with a count of 3.
    while (start <= id.size()) {
        std::size_t end = id.find('.', start);
        if (end == std::string_view::npos) {
            end = id.size();
        }
        std::string_view element = id.substr(start, end - start);
        if (element.empty() || isAsciiDigit(element.front())) {
            return false;
        }
        for (char c : element) {
            if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '-') {
                return false;
            }
        }
        ++elements;
        start = end + 1;
    }
    return elements >= 3;
}

std::optional<std::string> flatpakAppId(std::string_view flatpakInfo) noexcept {
    try {
        boost::property_tree::ptree tree;
        std::istringstream stream{std::string(flatpakInfo)};
        // read_ini throws on text that is not a key file; the catch below turns that into nothing.
        boost::property_tree::read_ini(stream, tree);
        // Looked up by single keys: other groups hold keys with dots in them.
        auto group = tree.find("Application");
        if (group == tree.not_found()) {
            return std::nullopt;
        }
        auto name = group->second.find("name");
        if (name == group->second.not_found() || !isFlatpakAppId(name->second.data())) {
            return std::nullopt;
        }
        return name->second.data();
    } catch (...) {
        return std::nullopt;
    }
}

AppStreamFacts parseAppStream(std::string_view xml) noexcept {
    AppStreamFacts facts;
    // Besides bounding the work, this keeps the size within int for the cast in the
    // xmlCtxtReadMemory call.
    if (xml.size() > kMaxMetainfoSize) {
        return facts;
    }
    try {
        xmlInitParser();  // once per process; later calls return at once
        std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
        if (!context || context->sax == nullptr) {
            return facts;
        }
        // Errors go to this handler alone, not to the process-wide ones.
        context->sax->serror = ignoreXmlError;
        // Without XML_PARSE_NOENT, entity references stay in the tree as nodes of their own, which
        // plainText refuses. Without XML_PARSE_RECOVER, malformed text gives a null document
        // instead of a partial tree.
        std::unique_ptr<xmlDoc, DocFree> doc(
            xmlCtxtReadMemory(context.get(), xml.data(), static_cast<int>(xml.size()), nullptr,
                              nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (!doc) {
            return facts;
        }
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        if (root == nullptr || !(named(root, "component") || named(root, "application"))) {
            return facts;
        }
        // Looks at direct children only, so a <name> nested in another element is not mistaken for
        // the app's. A blank name or a <releases> without versions leaves its fact unset, and a
        // later sibling may still fill it.
        for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
            if (!facts.name && named(child, "name") && !hasLanguage(child)) {
                facts.name = nonEmpty(plainText(child->children));
            } else if (!facts.version && named(child, "releases")) {
                facts.version = newestVersion(child);
            }
        }
        return facts;
    } catch (...) {
        return {};
    }
}

std::shared_ptr<Bundle> makeFlatpakBundle(const FlatpakPaths& paths) noexcept {
    try {
        FileRead info = readRegularFile(paths.flatpakInfo, kMaxFlatpakInfoSize);
        if (info.status != FileRead::Status::ok) {
            return nullptr;
        }
        std::optional<std::string> id = flatpakAppId(info.bytes);
        if (!id) {
            return nullptr;
        }
        const std::filesystem::path folder = paths.metainfoFolder;
        FileRead metainfo = readRegularFile(folder / (*id + ".metainfo.xml"), kMaxMetainfoSize);
        // Only a missing file leads to the older name. A metainfo file that exists but is
        // unreadable or too large leaves name and version unset.
        if (metainfo.status == FileRead::Status::absent) {
            metainfo = readRegularFile(folder / (*id + ".appdata.xml"), kMaxMetainfoSize);
        }
        AppStreamFacts facts;
        if (metainfo.status == FileRead::Status::ok) {
            facts = parseAppStream(metainfo.bytes);
        }
        auto dictionary = std::make_shared<Dictionary>();
        dictionary->emplace("CFBundleIdentifier", *id);
        if (facts.name) {
            dictionary->emplace("CFBundleName", *facts.name);
        }
        if (facts.version) {
            dictionary->emplace("CFBundleShortVersionString", *facts.version);
        }
        return std::make_shared<FixedBundle>(*id, std::move(dictionary));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace quillfern::platform::linux_impl
