#pragma once
// The launcher's settings record, its defaults and its file "launcher.config.json".
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

inline constexpr int64_t kDefaultDownloadConnections = 4;
inline constexpr int64_t kMaxDownloadConnections = 8;
inline constexpr int64_t kMaxDownloadKiBps = int64_t(1) << 32;

struct Config {
    std::string ServerName;
    std::string RealmAddress;
    int64_t AuthPort = 0;
    int64_t WorldPort = 0;
    std::string RegistrationURL;
    std::string WebsiteURL;
    std::string DiscordURL;
    std::string WowPath;
    std::string LaunchArguments;
    bool ClearCacheOnLaunch = false;
    std::string UpdateManifestURL;
    bool AutoCheckUpdates = false;
    std::string ClientManifestURL;
    std::string ClientInstallPath;
    bool ClientInstallPathChosen = false;
    // Base64 DER public keys that may sign the manifests; written only when not empty.
    std::vector<std::string> ManifestPublicKeys;
    // What the launcher does once the game has started: "minimize" (also when
    // empty or unknown), "close" or "keep". Written only when not the default.
    std::string AfterLaunch;
    // The realm's signed feed (news, maintenance, a message); empty: none is
    // fetched. Written only when set.
    std::string RealmFeedURL;
    // The player's language: "auto" (also when empty), which follows Windows,
    // or a language's code ("de", "pt-BR"). Written only when not "auto".
    std::string Language;
    // Files (or ranges) an install or a repair downloads at once, 1 to 8, and
    // the most all of them together receive in KiB/s (0: no limit). Written
    // only when not the default; a value out of range keeps the default.
    int64_t DownloadConnections = kDefaultDownloadConnections;
    int64_t MaxDownloadKiBps = 0;
};

enum class AfterLaunchAction { Minimize, Close, Keep };
// The action a setting names; anything but "close" or "keep" (in any case) minimises.
AfterLaunchAction afterLaunchOf(std::string_view setting);
// The setting's text for an action: "minimize", "close" or "keep".
const char* afterLaunchName(AfterLaunchAction a);

// True when a `Language` setting follows Windows ("auto", in any case, or empty).
bool languageIsAuto(std::string_view setting);

// The one settings record; every read and write goes through cfgLock.
extern Config cfg;
extern std::mutex cfgLock;
// A consistent copy of cfg taken under the lock.
Config cfgSnapshot();

Config defaultConfig();
// Replaces cfg with the defaults, then with what configPath provides. Never fails.
// A file that cannot be decoded, or holds a field of the wrong type, is copied
// to "launcher.config.json.bad-<time>" (once: not again while an identical copy
// is there), or else by the next save, before that save replaces it.
void loadConfig();
// The text that tells the player, once, that the settings file was kept aside
// and under which name; empty when there is nothing to tell. Taking it clears it.
std::string takeSettingsNotice();
// Writes cfg to configPath: one save at a time, through a flushed temporary
// file that replaces the old one in one step.
Error saveConfig();

// Where the settings go when the launcher's own folder cannot be written:
// %APPDATA%\Vendral\<folder key>\launcher.config.json, one per launcher folder
// (keyed by its file identity; empty when APPDATA is not set), with
// launcher-folder.txt beside it naming that folder. loadConfig reads it instead
// of the file beside the executable only when it belongs to this folder and the
// folder's own file still cannot be written.
std::string settingsFallbackPath();
// The path the settings moved to, once, after the save that moved them; empty otherwise.
std::string takeSettingsMovedNotice();

// Trims white space and a leading UTF-8 byte-order mark.
std::string normalizeJSONBytes(std::string_view b);
std::string defaultDesktopClientRoot();

// Decodes a settings file's bytes into an all-empty record (no defaults, no
// merge). A field whose value has the wrong type is left empty and its key
// ("AuthPort") listed in `unusable`; only a file that is no JSON object fails.
Result<Config> decodeConfig(std::string_view bytes, std::vector<std::string>* unusable = nullptr);
// The file's exact bytes for a record.
std::string encodeConfig(const Config& c);
// Applies the file's values over the defaults in `base`, as loadConfig does;
// the fields named in `unusable` keep the value of `base`.
void mergeConfig(Config& base, const Config& file, const std::vector<std::string>& unusable = {});

}  // namespace vdl
