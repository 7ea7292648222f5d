#pragma once
// Lexical Windows path rules on UTF-8 strings. Pure: no file system access.
// Both '\' and '/' separate elements; results use '\'.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vdl::path {

bool isSlash(char c);
// Length of the leading volume name: "C:", "\\server\share", "\\?\C:", "\\.\device", "\??\X:".
size_t volumeNameLen(std::string_view p);
std::string_view volumeName(std::string_view p);
bool isAbs(std::string_view p);
// Collapses repeated separators, removes "." elements, folds ".." into the element
// before it, drops a trailing separator; "" becomes ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with '\' and cleans the result.
std::string join(std::initializer_list<std::string_view> elems);
std::string dir(std::string_view p);
std::string base(std::string_view p);
// From the last '.' of the last element, including the dot; empty without one.
std::string ext(std::string_view p);
std::string fromSlash(std::string_view p);  // '/' -> '\'
std::string toSlash(std::string_view p);    // '\' -> '/'

// Replaces $NAME and ${NAME} with lookup(NAME); %NAME% is left alone.
std::string expandEnv(std::string_view s, const std::function<std::string(const std::string&)>& lookup);

}  // namespace vdl::path
