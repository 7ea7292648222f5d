#pragma once
// The journal of an update transaction: written into its run folder and flushed
// before the first client file is touched, removed once the update is complete or
// undone. A journal left behind marks an update that was cut off (a kill, a crash,
// a power cut, or a rollback that could not finish) and is undone from it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vdl {

inline constexpr std::string_view kJournalName = "journal.json";

// One planned change of the client folder.
struct JournalChange {
    std::string rel;     // relative path, for messages
    std::string target;  // the client file replaced or removed
    std::string stage;   // the verified new content; empty for a removal
    std::string backup;  // where the original is kept while the update runs
    bool original = false;  // something existed at target when the update began
};

struct Journal {
    std::string root;          // the client root
    std::string rootIdentity;  // fileIdentity of the root, so a journal never lands on another folder
    std::vector<JournalChange> changes;
};

std::string encodeJournal(const Journal& j);
Result<Journal> decodeJournal(std::string_view bytes);

}  // namespace vdl
