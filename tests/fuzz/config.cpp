// The settings decoder: any file bytes decode or fail cleanly, and a decoded
// record written out by the encoder decodes to the same record.
#include <cstdint>

#include "config/config.h"
#include "tests/fuzz/check.h"

namespace vdl {
namespace {

// Used only for the text of a failed round trip. ManifestPublicKeys is not printed, so records
// that differ only there look alike in the report. The arguments must match the format in order
// and type, hence the long long casts for the ports.
std::string describe(const Config& c) {
    return format("%s|%s|%lld|%lld|%s|%s|%s|%s|%s|%d|%s|%d|%s|%s|%d", c.ServerName.c_str(), c.RealmAddress.c_str(),
                  static_cast<long long>(c.AuthPort), static_cast<long long>(c.WorldPort), c.RegistrationURL.c_str(),
                  c.WebsiteURL.c_str(), c.DiscordURL.c_str(), c.WowPath.c_str(), c.LaunchArguments.c_str(),
                  c.ClearCacheOnLaunch, c.UpdateManifestURL.c_str(), c.AutoCheckUpdates, c.ClientManifestURL.c_str(),
                  c.ClientInstallPath.c_str(), c.ClientInstallPathChosen);
}

// A new Config field has to be added here as well, or the round trip no longer compares it.
bool same(const Config& a, const Config& b) {
    return a.ServerName == b.ServerName && a.RealmAddress == b.RealmAddress && a.AuthPort == b.AuthPort &&
           a.WorldPort == b.WorldPort && a.RegistrationURL == b.RegistrationURL && a.WebsiteURL == b.WebsiteURL &&
           a.DiscordURL == b.DiscordURL && a.WowPath == b.WowPath && a.LaunchArguments == b.LaunchArguments &&
           a.ClearCacheOnLaunch == b.ClearCacheOnLaunch && a.UpdateManifestURL == b.UpdateManifestURL &&
           a.AutoCheckUpdates == b.AutoCheckUpdates && a.ClientManifestURL == b.ClientManifestURL &&
           a.ClientInstallPath == b.ClientInstallPath && a.ClientInstallPathChosen == b.ClientInstallPathChosen &&
           a.ManifestPublicKeys == b.ManifestPublicKeys;
}

}  // namespace
}  // namespace vdl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vdl;
    std::string_view raw = fuzz::asText(data, size);
    auto [c, err] = decodeConfig(normalizeJSONBytes(raw));
    if (!fuzz::checkDecoded(raw, err)) return 0;
    // The input itself is no reference for these bytes, since it may be laid out differently; from
    // here on the encoder's output is compared with itself.
    std::string bytes = encodeConfig(c);
    // The size test comes first because bytes.size() - 3 would wrap around on a shorter text.
    FUZZ_CHECK(bytes.size() >= 3 && bytes.compare(bytes.size() - 3, 3, "}\r\n") == 0, raw, bytes);
    auto [back, berr] = decodeConfig(normalizeJSONBytes(bytes));
    FUZZ_CHECK(!berr, raw, bytes + "\n" + berr.text());
    FUZZ_CHECK(same(c, back), raw, describe(c) + "\n  " + describe(back));
    // Encoding must settle after one pass: encoding the decoded output again gives identical
    // bytes.
    FUZZ_CHECK(encodeConfig(back) == bytes, raw, bytes);
    return 0;
}
