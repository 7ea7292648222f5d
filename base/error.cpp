/*
 * Builds immutable error nodes and searches the chains they form. Wrapping makes a new node that
 * shares the cause's node instead of copying it, so errorIs can compare pointers. winError alone
 * stores a system code, which errorCode finds again under later wrapping and isNotExist then
 * tests.
 */
#include "base/error.h"

#include "base/winerr.h"

namespace vdl {

const std::string& Error::text() const noexcept {
    // The function returns a reference, so the empty text must outlive the call.
    static const std::string empty;
    return node ? node->text : empty;
}

Error Error::cause() const {
    if (!node || !node->cause) return {};
    return Error{node->cause};
}

Error newError(std::string text) {
    return Error{std::make_shared<const ErrorNode>(ErrorNode{std::move(text), nullptr, 0})};
}

Error wrapError(std::string text, const Error& cause) {
    return Error{std::make_shared<const ErrorNode>(ErrorNode{std::move(text), cause.node, 0})};
}

Error prefixError(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += cause.text();
    return wrapError(std::move(text), cause);
}

Error winError(std::string_view context, uint32_t code) {
    std::string text(context);
    if (!text.empty()) text += ": ";
    text += systemMessage(code);
    return Error{std::make_shared<const ErrorNode>(ErrorNode{std::move(text), nullptr, code})};
}

bool errorIs(const Error& err, const Error& target) {
    // No target matches only no error; the loop below compares existing nodes.
    if (!target.node) return !err.node;
    for (auto n = err.node; n; n = n->cause)
        if (n == target.node) return true;
    return false;
}

uint32_t errorCode(const Error& err) {
    for (auto n = err.node; n; n = n->cause)
        if (n->winCode) return n->winCode;
    return 0;
}

bool isNotExist(const Error& err) {
    uint32_t code = errorCode(err);
    return code == 2 /*ERROR_FILE_NOT_FOUND*/ || code == 3 /*ERROR_PATH_NOT_FOUND*/;
}

}  // namespace vdl
