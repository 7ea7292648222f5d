#pragma once
// Invariants shared by the fuzz targets. A broken invariant prints what broke
// and aborts, so libFuzzer stops and saves the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths.h"
#include "base/text.h"
#include "platform/winnames.h"

namespace vdl::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s\n  input:  %s\n  detail: %s\n", what, quote(input).c_str(),
                 quote(detail).c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, input, detail)                         \
    do {                                                        \
        if (!(cond)) ::vdl::fuzz::broken(#cond, input, detail); \
    } while (0)

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Roots of every form a client folder can take; an accepted path joined below
// any of them must stay inside it.
inline constexpr std::string_view kRoots[] = {
    "C:\\Games\\Vendral WOW Client", "D:\\", "\\\\server\\share\\WoW", "\\\\?\\C:\\Games\\WoW",
    "C:\\Users\\\xC3\xA9t\xC3\xA9\\Desktop\\Vendral WOW Client",
};

// What every path accepted by a policy must satisfy: relative, cleaned, no
// "." or ".." element, no Windows name pitfall, and joined below any root it
// stays strictly inside that root.
inline void checkAcceptedPath(std::string_view input, const std::string& clean) {
    FUZZ_CHECK(!clean.empty(), input, clean);
    FUZZ_CHECK(clean.find('/') == std::string::npos, input, clean);
    FUZZ_CHECK(path::volumeNameLen(clean) == 0, input, clean);
    FUZZ_CHECK(!path::isAbs(clean), input, clean);
    FUZZ_CHECK(path::clean(clean) == clean, input, clean);
    FUZZ_CHECK(windowsNamePitfall(clean).empty(), input, clean);
    // A single leading backslash is allowed (it lands below the root); every element after it is a name.
    std::string_view rest = clean;
    if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    FUZZ_CHECK(!rest.empty(), input, clean);
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('\\', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view elem = rest.substr(start, end - start);
        FUZZ_CHECK(!elem.empty() && elem != "." && elem != "..", input, clean);
        start = end + 1;
    }
    for (std::string_view root : kRoots) {
        std::string joined = path::join({root, clean});
        std::string prefix(root);
        if (prefix.back() != '\\') prefix += '\\';
        FUZZ_CHECK(joined.size() > prefix.size() && joined.compare(0, prefix.size(), prefix) == 0, input, joined);
        FUZZ_CHECK(path::volumeName(joined) == path::volumeName(root), input, joined);
        FUZZ_CHECK(path::dir(joined).size() >= prefix.size() - 1, input, joined);
    }
}

// After decoding a JSON body: a failure carries a message; a success came from
// text without a NUL byte (one must not end the document early). True when decoded.
inline bool checkDecoded(std::string_view input, const Error& err) {
    if (err) {
        FUZZ_CHECK(!err.text().empty(), input, "an error without a text");
        return false;
    }
    FUZZ_CHECK(input.find('\0') == std::string_view::npos, input, "decoded");
    return true;
}

// The first name of an accepted path, after a leading backslash.
inline std::string_view firstName(std::string_view clean) {
    if (!clean.empty() && clean.front() == '\\') clean.remove_prefix(1);
    return clean.substr(0, clean.find('\\'));
}

// Runs a path policy on `input` and checks what every policy promises: a
// refusal has a message and no path; an accepted path passes checkAcceptedPath
// and is a fixed point of the policy. Returns the accepted path, or "".
inline std::string checkPolicy(const std::string& input,
                               const std::function<Result<std::string>(const std::string&)>& policy) {
    auto [clean, err] = policy(input);
    if (err) {
        FUZZ_CHECK(clean.empty() && !err.text().empty(), input, err.text());
        return "";
    }
    checkAcceptedPath(input, clean);
    // (Trimming could only change a path whose first element begins with white space.)
    if (trimSpace(clean) == clean) {
        auto [again, aerr] = policy(clean);
        FUZZ_CHECK(!aerr && again == clean, input, clean + " -> " + again + aerr.text());
    }
    return clean;
}

}  // namespace vdl::fuzz
