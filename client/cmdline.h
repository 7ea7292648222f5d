#pragma once
// The standard Windows command-line quoting: the rules by which
// CommandLineToArgvW and the C runtime split a command line. Pure.
#include <string>
#include <string_view>
#include <vector>

namespace vdl {

// One argument, quoted only when it is empty or holds white space or a quote;
// backslashes are doubled only where they precede a quote.
std::string quoteWindowsArg(std::string_view arg);
// The program element of a command line: parsed without escapes, so it is only
// wrapped in quotes when it is empty or holds white space.
std::string quoteProgramName(std::string_view program);
// Program followed by each argument, separated by single spaces.
std::string makeCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vdl
