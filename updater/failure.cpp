/*
 * Sorts the error that ended an update into a kind and picks the advice shown for it. Code that
 * knows the cause wraps its error with markedAs; updateFailureKind looks for those marks first,
 * then for HTTP time-outs, and only then at the numeric system code, so a mark outweighs a code.
 * The kind then selects a translated sentence in updateFailureAdvice.
 */
#include "updater/failure.h"

#include "net/http.h"

#include "lang/lang.h"

namespace vdl {

const Error errServerUnavailable = newError("the server is unavailable");
const Error errRefusedByRules = newError("refused by the launcher's rules");
const Error errThisComputer = newError("a problem on this computer");

// Only the text of `err` goes into the new error; whatever cause or code it carried is replaced by
// `kind`. No error stays no error, and one already of this kind is returned as it is.
Error markedAs(const Error& err, const Error& kind) {
    if (!err || errorIs(err, kind)) return err;
    return wrapError(err.text(), kind);
}

UpdateFailureKind updateFailureKind(const Error& err) {
    if (!err) return UpdateFailureKind::Other;
    if (errorIs(err, errRefusedByRules)) return UpdateFailureKind::RefusedByRules;
    if (errorIs(err, errThisComputer)) return UpdateFailureKind::ThisComputer;
    if (errorIs(err, errServerUnavailable) || errorIs(err, errHttpTimeout) || errorIs(err, errHttpStalled) ||
        errorIs(err, errHttpTooSlow))
        return UpdateFailureKind::ServerUnreachable;
    // Reached only when no known cause matched. For example 12002, a WinHTTP time-out, falls in
    // the range below, while 112 goes on to the switch and becomes ThisComputer.
    const uint32_t code = errorCode(err);
    // WinHTTP's own codes: the name, the connection, the secure channel, the answer.
    if (code >= 12001 && code <= 12199) return UpdateFailureKind::ServerUnreachable;
    switch (code) {
        case 5:     // ERROR_ACCESS_DENIED
        case 19:    // ERROR_WRITE_PROTECT
        case 32:    // ERROR_SHARING_VIOLATION
        case 33:    // ERROR_LOCK_VIOLATION
        case 39:    // ERROR_HANDLE_DISK_FULL
        case 112:   // ERROR_DISK_FULL
        case 1224:  // ERROR_USER_MAPPED_FILE
            return UpdateFailureKind::ThisComputer;
        default: return UpdateFailureKind::Other;
    }
}

std::string updateFailureAdvice(UpdateFailureKind kind) {
    switch (kind) {
        case UpdateFailureKind::ServerUnreachable:
            return tr("update.adviceUnreachable");
        case UpdateFailureKind::RefusedByRules:
            return tr("update.adviceRefused");
        case UpdateFailureKind::ThisComputer:
            return tr("update.adviceComputer");
        default: return {};
    }
}

}  // namespace vdl
