/*
 * Answers questions about the device from system files, which are read again on each call.
 * identifierForVendor hashes the vendor text and authenticates the hash with the machine id as
 * key, so its result depends on both without containing the id. name and systemVersion look up a
 * key through keyValue and fall back to what the kernel reports. Failures and exceptions in these
 * methods end as an absent value.
 */
#include "platform/linux/linux_device.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/linux/executable.h"
#include "platform/linux/key_value_file.h"
#include "platform/posix/files.h"
#include "platform/utf8.h"

namespace quillfern::platform::linux_impl {
namespace {

using Id128 = std::array<std::uint8_t, 16>;

// os-release and machine-info are a few hundred bytes; anything far larger is
// not one of them.
constexpr std::size_t kTextFileLimit = std::size_t{64} * 1024;
// 32 hexadecimal digits and a line feed, with room to notice trailing bytes.
constexpr std::size_t kMachineIdFileLimit = 64;

using posix_impl::FileRead;
using posix_impl::Leftovers;
using posix_impl::readRegularFile;

// Wipes a buffer that held the machine id, on every way out of a scope.
class Wipe {
  public:
    // Keeps a raw pointer, so the buffer must neither move nor be freed first. Declaring the Wipe
    // after its buffer ensures the order, as locals are destroyed in reverse.
    Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
    // OPENSSL_cleanse is not optimized away, as a memset on a dying buffer may be.
    ~Wipe() { OPENSSL_cleanse(data_, size_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

  private:
    void* data_;
    std::size_t size_;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A machine-id file holds 32 hexadecimal digits, then a line feed (which
// systemd also lets go missing). An all-zero id is no id.
bool parseMachineId(std::string_view text, Id128& id) {
    // Only one line feed is dropped: 33 bytes ending in anything else fail the length check.
    if (text.size() == 33 && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (text.size() != 32) {
        return false;
    }
    bool nonZero = false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163. A bad digit further on leaves
        // `id` partly written, so callers must not use it after a false result.
        id[i] = static_cast<std::uint8_t>((high << 4) | low);
        nonZero = nonZero || id[i] != 0;
    }
    return nonZero;
}

bool readMachineId(const std::string& path, Id128& id) {
    FileRead file = readRegularFile(path, kMachineIdFileLimit, Leftovers::wipe);
    std::string& text = file.bytes;
    // The return value is computed before this wipe runs, and `file` still owns the bytes when it
    // does.
    Wipe wipeText(text.data(), text.size());
    return file.status == FileRead::Status::ok && parseMachineId(text, id);
}

// The value under `key` in a KEY=value file, when present, not empty and UTF-8.
std::optional<std::string> keyValue(const FileRead& file, const std::string& key) {
    if (file.status != FileRead::Status::ok) {
        return std::nullopt;
    }
    auto entries = parseKeyValueText(file.bytes);
    auto it = entries.find(key);
    if (it == entries.end() || it->second.empty() || !isValidUTF8(it->second)) {
        return std::nullopt;
    }
    return std::move(it->second);
}

std::optional<std::string> validText(std::string text) {
    if (!isValidUTF8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

// "org.example.App" gives "org.example", and "App" stays "App". The executable name counts only
// when there is no identifier at all.
std::optional<std::string> vendorOf(const std::optional<std::string>& bundleIdentifier,
                                    const std::optional<std::string>& executableName) {
    if (!bundleIdentifier) {
        return executableName;
    }
    const std::size_t dot = bundleIdentifier->rfind('.');
    if (dot == std::string::npos) {
        return bundleIdentifier;
    }
    return bundleIdentifier->substr(0, dot);
}

std::optional<std::string> mainBundleVendor(const Bundle* mainBundle) {
    std::optional<std::string> identifier =
        mainBundle != nullptr ? mainBundle->bundleIdentifier() : std::nullopt;
    if (identifier) {
        return vendorOf(identifier, std::nullopt);
    }
    // An unknown executable reads as an empty name; it is passed on as nothing, so that no
    // identifier is derived from an empty vendor.
    std::string executable = executableName();
    return vendorOf(std::nullopt,
                    executable.empty() ? std::nullopt : std::optional<std::string>(executable));
}

LinuxDevice::LinuxDevice(DevicePaths paths, VendorSource vendor)
    : paths_(std::move(paths)), vendor_(std::move(vendor)) {}

std::optional<UUID> LinuxDevice::identifierForVendor() {
    try {
        // The vendor is settled before the machine id is read, so without one the id never enters
        // memory. An empty function counts as no vendor.
        std::optional<std::string> vendor = vendor_ ? vendor_() : std::nullopt;
        if (!vendor) {
            return std::nullopt;
        }

        Id128 machineId{};
        Wipe wipeMachineId(machineId.data(), machineId.size());
        // The D-Bus file is tried after any failure of the first one, be it missing, malformed or
        // all zeros. A successful second read overwrites all 16 bytes.
        if (!readMachineId(paths_.machineId, machineId) &&
            !readMachineId(paths_.dbusMachineId, machineId)) {
            return std::nullopt;
        }

        std::array<unsigned char, EVP_MAX_MD_SIZE> appHash{};
        std::size_t appHashSize = 0;
        const std::string& vendorText = *vendor;
        // SHA-256 yields 32 bytes, of which the first 16 become the HMAC message below; hence the
        // check for at least 16.
        if (EVP_Q_digest(nullptr, "SHA256", nullptr, vendorText.data(), vendorText.size(),
                         appHash.data(), &appHashSize) != 1 ||
            appHashSize < 16) {
            // Empties this thread's OpenSSL error queue, so that later OpenSSL code does not find
            // this failure there.
            ERR_clear_error();
            return std::nullopt;
        }

        std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
        // The MAC is longer than the UUID, so its unused second half is wiped along with the rest.
        Wipe wipeMac(mac.data(), mac.size());
        std::size_t macSize = 0;
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, machineId.data(),
                      machineId.size(), appHash.data(), 16, mac.data(), mac.size(),
                      &macSize) == nullptr ||
            macSize < 16) {
            ERR_clear_error();
            return std::nullopt;
        }

        UUID id;
        for (std::size_t i = 0; i < id.bytes.size(); ++i) {
            id.bytes[i] = mac[i];
        }
        // Version 4, RFC 4122 variant, as systemd marks app-specific ids.
        id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
        // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF. The same
        // masking turns an 0xAB in byte 6 into 0x4B.
        id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
        return id;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> LinuxDevice::name() {
    try {
        if (auto pretty =
                keyValue(readRegularFile(paths_.machineInfo, kTextFileLimit), "PRETTY_HOSTNAME")) {
            return pretty;
        }
        // The array is zeroed and gethostname is told one byte less, so the last byte stays zero
        // and ends the string even if the name was cut off.
        std::array<char, HOST_NAME_MAX + 1> host{};
        if (::gethostname(host.data(), host.size() - 1) != 0) {
            return std::nullopt;
        }
        return validText(std::string(host.data()));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> LinuxDevice::systemVersion() {
    try {
        FileRead osRelease = readRegularFile(paths_.osRelease, kTextFileLimit);
        if (osRelease.status == FileRead::Status::absent) {
            osRelease = readRegularFile(paths_.usrLibOsRelease, kTextFileLimit);
        }
        // An os-release that exists but lacks VERSION_ID leads straight to the kernel release; the
        // copy under /usr/lib is not consulted.
        if (auto version = keyValue(osRelease, "VERSION_ID")) {
            return version;
        }
        struct utsname system {};
        if (::uname(&system) != 0) {
            return std::nullopt;
        }
        return validText(std::string(system.release));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillfern::platform::linux_impl
