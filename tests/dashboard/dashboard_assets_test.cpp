// The dashboard's files as the service serves them: built in byte for byte,
// found by their exact request path only, and every file the page refers to
// is one of them.
#include "dashboard_assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>

#include "support/cases.h"

namespace quillfern::service {
namespace {

using quillfern::testing::PrintTo;

// Reads in binary mode so that no platform translates line endings, which would break the byte
// comparison. A file that can't be opened records a failure but does not stop the test: the caller
// gets an empty string and has to check for it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row ties a request path to the content type expected for it and to the file on disk whose
// bytes it must carry. The path also gives the test its name, so it must not be empty.
struct Served {
    std::string path;
    std::string contentType;
    std::string file;
};

// GoogleTest finds this overload through the argument's namespace and prints a failing row as its
// request path instead of a dump of the struct's bytes.
void PrintTo(const Served& served, std::ostream* out) {
    *out << served.path;
}

// "/vendor/uplot.min.js" -> "vendor_uplot_min_js", "/" -> "root".
std::string testName(const ::testing::TestParamInfo<Served>& info) {
    std::string name;
    // Dropping the first character removes the leading slash. For "/" that leaves an empty string,
    // which becomes "root" below; an empty path would make substr throw.
    for (char c : info.param.path.substr(1)) {
        // GoogleTest accepts only letters, digits and underscores here, and names within a suite
        // must differ, so two paths that differ only in punctuation would clash. The cast is
        // needed because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name.empty() ? "root" : name;
}

class DashboardAssetTest : public ::testing::TestWithParam<Served> {};

TEST_P(DashboardAssetTest, IsTheFileByteForByteWithItsContentType) {
    const Served& served = GetParam();
    const DashboardAsset* asset = findDashboardAsset(served.path);
    // Fatal, because the checks below dereference the pointer.
    ASSERT_NE(asset, nullptr) << served.path;
    EXPECT_EQ(asset->contentType, served.contentType);
    const std::string file = readFile(served.file);
    // readFile returns an empty string when it fails, and an empty asset would then compare equal
    // to it. Stopping here keeps that from counting as a match.
    ASSERT_FALSE(file.empty()) << served.file;
    EXPECT_EQ(asset->body.size(), file.size());
    // Comparing inside EXPECT_TRUE keeps two whole files out of the failure message; the size
    // check above already gives a first hint of how they differ.
    EXPECT_TRUE(asset->body == file) << served.path << " differs from " << served.file;
}

// Held as std::string because the rows below append file names with +, which two string literals
// do not allow.
const std::string kSource = QUILLFERN_DASHBOARD_SOURCE_DIR;
const std::string kVendor = QUILLFERN_DASHBOARD_VENDOR_DIR;

// "/" and "/index.html" must both give the same page. The vendor rows show that a request path
// need not match the name on disk: "/vendor/uplot.min.js" is checked against uPlot.iife.min.js.
INSTANTIATE_TEST_SUITE_P(Files, DashboardAssetTest,
                         ::testing::Values(Served{.path = "/",
                                                  .contentType = "text/html; charset=utf-8",
                                                  .file = kSource + "/index.html"},
                                           Served{.path = "/index.html",
                                                  .contentType = "text/html; charset=utf-8",
                                                  .file = kSource + "/index.html"},
                                           Served{.path = "/app.js",
                                                  .contentType = "text/javascript; charset=utf-8",
                                                  .file = kSource + "/app.js"},
                                           Served{.path = "/app.css",
                                                  .contentType = "text/css; charset=utf-8",
                                                  .file = kSource + "/app.css"},
                                           Served{.path = "/vendor/uplot.min.js",
                                                  .contentType = "text/javascript; charset=utf-8",
                                                  .file = kVendor + "/uPlot.iife.min.js"},
                                           Served{.path = "/vendor/uplot.min.css",
                                                  .contentType = "text/css; charset=utf-8",
                                                  .file = kVendor + "/uPlot.min.css"}),
                         testName);

// The name is spelled out because paths such as "" or "//app.js" give no usable or distinct test
// name. The path is a std::string so that it can hold a NUL byte.
struct UnknownPath {
    const char* name;
    std::string path;
};

class UnknownAssetTest : public ::testing::TestWithParam<UnknownPath> {};

TEST_P(UnknownAssetTest, IsNotFound) {
    EXPECT_EQ(findDashboardAsset(GetParam().path), nullptr) << GetParam().path;
}

// Most rows are near misses of a served path, so a lookup that tidied its input would fail here.
// RawNul passes a length of 8 for the seven characters of "/app.js", which keeps the NUL in the
// string; a comparison that stopped at the NUL would wrongly find the script.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnknownAssetTest,
    ::testing::Values(UnknownPath{.name = "Empty", .path = ""},
                      UnknownPath{.name = "NoLeadingSlash", .path = "index.html"},
                      UnknownPath{.name = "ScriptWithoutSlash", .path = "app.js"},
                      UnknownPath{.name = "NoExtension", .path = "/index"},
                      UnknownPath{.name = "OtherCase", .path = "/App.js"},
                      UnknownPath{.name = "TrailingSlash", .path = "/app.js/"},
                      UnknownPath{.name = "DoubleSlash", .path = "//app.js"},
                      UnknownPath{.name = "Query", .path = "/app.js?v=1"},
                      UnknownPath{.name = "EncodedNul", .path = "/app.js%00"},
                      UnknownPath{.name = "RawNul", .path = std::string("/app.js\0", 8)},
                      UnknownPath{.name = "DotSegment", .path = "/./app.js"},
                      UnknownPath{.name = "VendorFolder", .path = "/vendor/"},
                      UnknownPath{.name = "VendorFileName", .path = "/vendor/uPlot.iife.min.js"},
                      UnknownPath{.name = "NodeModulesPath",
                                  .path = "/node_modules/uplot/dist/uPlot.iife.min.js"},
                      UnknownPath{.name = "ParentSegment", .path = "/../app.js"},
                      UnknownPath{.name = "ApiPath", .path = "/api/stats"},
                      UnknownPath{.name = "SourceHeader", .path = "/dashboard_assets.h"},
                      UnknownPath{.name = "PackageFile", .path = "/package.json"}),
    testing::CaseName());

TEST(DashboardPageTest, EveryLocalFileThePageRefersToIsServed) {
    const std::string page = readFile(kSource + "/index.html");
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote. Group 1 is the attribute's value; only values in double quotes are
    // matched.
    const std::regex reference(R"re((?:src|href)="([^"]*)")re");
    int local = 0;
    // The iterator refers to both the page and the regex without copying them, so both are named
    // locals that outlive the loop.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        // A data: reference carries its content within itself, so there is nothing to look up.
        if (target.starts_with("data:")) {
            continue;
        }
        // Only same-origin paths: the page loads nothing from elsewhere.
        ASSERT_TRUE(target.starts_with("/") && !target.starts_with("//")) << target;
        // The lookup takes exact paths and refuses a query, so it is cut off first: "/app.js?v=1"
        // becomes "/app.js". Without a '?', find returns npos and substr keeps the whole target.
        const std::string path = target.substr(0, target.find('?'));
        if (path.starts_with("/api/")) {
            continue;  // the service's own answers, not files
        }
        // Not fatal, so one run names each reference that is not served.
        EXPECT_NE(findDashboardAsset(path), nullptr) << target;
        ++local;
    }
    // Guards against an empty pass: if the pattern stopped matching the page, the loop would check
    // nothing and still succeed. References are counted, not distinct files.
    EXPECT_GE(local, 4) << "the page's stylesheets and scripts were not found in it";
}

}  // namespace
}  // namespace quillfern::service
