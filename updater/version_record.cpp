/*
 * Builds the version record as JSON text in memory, then hands the finished string to a single
 * file write under the client root.
 */
#include "updater/version_record.h"

#include <algorithm>

#include "platform/fs.h"
#include "base/json.h"
#include "platform/paths.h"

namespace vdl {

std::string encodeClientVersionRecord(std::vector<std::pair<std::string, std::string>> members) {
    // Pairs sharing a key keep the caller's order, and both are written.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += "  " + jsonQuote(members[i].first) + ": " + jsonQuote(members[i].second);
        // JSON allows no comma after the last member; an empty list gives "{\n}".
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

Error writeClientVersionRecord(const std::string& root, std::vector<std::pair<std::string, std::string>> members) {
    return writeFile(path::join({root, kClientVersionRecordName}), encodeClientVersionRecord(std::move(members)));
}

}  // namespace vdl
