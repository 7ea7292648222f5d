#pragma once
// What kind of failure ended an update, in words a player can act on.
#include <string>

#include "base/error.h"

namespace vdl {

enum class UpdateFailureKind {
    Other,
    ServerUnreachable,  // name resolution, connection, time-outs, 5xx answers
    RefusedByRules,     // signature, expiry, replay, digest, size: the realm's files were refused
    ThisComputer,       // disk full, access denied, a file held by another program
};

// Causes that mark an error's kind where its text alone does not (errorIs).
extern const Error errServerUnavailable;  // the server answered 5xx
extern const Error errRefusedByRules;     // the realm's files broke the launcher's rules
extern const Error errThisComputer;       // the computer cannot take the update (disk space)

// The same text, recognisable as `kind` (one of the three causes above).
Error markedAs(const Error& err, const Error& kind);
UpdateFailureKind updateFailureKind(const Error& err);
// The sentence that follows the error's text in a failure box; empty for Other.
std::string updateFailureAdvice(UpdateFailureKind kind);

}  // namespace vdl
