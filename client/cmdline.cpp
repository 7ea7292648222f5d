/*
 * Builds one command-line string from a program path and an argument list. makeCommandLine sends
 * the program through one quoting rule and the arguments through another, because backslash
 * escapes count only in arguments.
 */
#include "client/cmdline.h"

namespace vdl {
namespace {
bool isArgSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }
}  // namespace

std::string quoteWindowsArg(std::string_view arg) {
    bool needsQuotes = arg.empty();
    for (char c : arg)
        if (isArgSpace(c) || c == '"') needsQuotes = true;
    if (!needsQuotes) return std::string(arg);

    std::string out = "\"";
    // Length of the backslash run just before the current character. For a\"b it is 1 at the
    // quote, so two more backslashes join the one already copied, giving three and then the quote.
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            // 2n backslashes + \" read back as n backslashes and a literal quote.
            out.append(slashes + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        out += c;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(slashes, '\\');
    out += '"';
    return out;
}

std::string quoteProgramName(std::string_view program) {
    bool needsQuotes = program.empty();
    for (char c : program)
        if (isArgSpace(c)) needsQuotes = true;
    if (!needsQuotes) return std::string(program);
    return "\"" + std::string(program) + "\"";
}

std::string makeCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string out = quoteProgramName(program);
    for (const auto& a : args) {
        out += ' ';
        out += quoteWindowsArg(a);
    }
    return out;
}

}  // namespace vdl
