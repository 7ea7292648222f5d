/*
 * Turns an update journal into JSON text and back, so that an interrupted update can be undone
 * from what was written. The encoder lays out the root, its identity and the planned changes in
 * order. The decoder accepts the keys in whatever order they come, skips unknown ones and hands
 * back a journal only when each expected field was present, so a partial record ends in an error.
 */
#include "updater/journal.h"

#include "base/json.h"

namespace vdl {

std::string encodeJournal(const Journal& j) {
    std::string out = "{\n  \"root\": " + jsonQuote(j.root) + ",\n  \"rootIdentity\": " + jsonQuote(j.rootIdentity) +
                      ",\n  \"changes\": [";
    for (size_t i = 0; i < j.changes.size(); ++i) {
        const JournalChange& c = j.changes[i];
        // The comma goes before each entry but the first, so an empty list still gives a valid
        // array. Two keys differ from their members: rel is written as "path" and stage as
        // "staged", and decodeJournal matches those spellings.
        out += std::string(i ? "," : "") + "\n    {\"path\": " + jsonQuote(c.rel) + ", \"target\": " +
               jsonQuote(c.target) + ", \"staged\": " + jsonQuote(c.stage) + ", \"backup\": " + jsonQuote(c.backup) +
               ", \"original\": " + (c.original ? "true" : "false") + "}";
    }
    out += "\n  ]\n}\n";
    return out;
}

Result<Journal> decodeJournal(std::string_view bytes) {
    auto [doc, err] = parseJson(bytes);
    if (err) return {{}, err};
    if (doc.kind != JsonValue::Kind::Object) return {{}, newError("the journal is not a JSON object")};
    Journal j;
    bool haveRoot = false, haveIdentity = false, haveChanges = false;
    for (const auto& [key, v] : doc.members) {
        if (key == "root") {
            if (Error e = decodeString(v, j.root, "root")) return {{}, e};
            haveRoot = true;
        } else if (key == "rootIdentity") {
            if (Error e = decodeString(v, j.rootIdentity, "rootIdentity")) return {{}, e};
            haveIdentity = true;
        } else if (key == "changes") {
            if (v.kind != JsonValue::Kind::Array) return {{}, newError("journal changes are not an array")};
            for (const JsonValue& item : v.items) {
                if (item.kind != JsonValue::Kind::Object) return {{}, newError("a journal change is not an object")};
                JournalChange c;
                // Presence is tracked apart from the values, because an empty string can be valid:
                // a removal has an empty stage. The slots follow the order path, target, staged,
                // backup, original.
                bool have[5] = {};
                for (const auto& [k, f] : item.members) {
                    Error e;
                    if (k == "path")
                        e = decodeString(f, c.rel, k), have[0] = true;
                    else if (k == "target")
                        e = decodeString(f, c.target, k), have[1] = true;
                    else if (k == "staged")
                        e = decodeString(f, c.stage, k), have[2] = true;
                    else if (k == "backup")
                        e = decodeString(f, c.backup, k), have[3] = true;
                    else if (k == "original")
                        e = decodeBool(f, c.original, k), have[4] = true;
                    if (e) return {{}, e};
                }
                for (bool h : have)
                    if (!h) return {{}, newError("a journal change lacks a field")};
                j.changes.push_back(std::move(c));
            }
            haveChanges = true;
        }
    }
    // An empty "changes" array passes here; a missing one does not.
    if (!haveRoot || !haveIdentity || !haveChanges) return {{}, newError("the journal lacks a field")};
    return {std::move(j), {}};
}

}  // namespace vdl
