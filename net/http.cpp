#include "net/http.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/syslib.h"
#include "base/text.h"
#include "base/winerr.h"
#include "version.h"

namespace vdl {

// WinHTTP is bound on the first request: an idle launcher makes none, and
// loading it (with the proxy-script library it brings) costs about 0.6 MB under
// Wine. Called through get() so that NULL-valued arguments keep their types.
namespace winhttp {
SystemProc<decltype(::WinHttpCloseHandle)> CloseHandle{L"winhttp.dll", "WinHttpCloseHandle"};
SystemProc<decltype(::WinHttpConnect)> Connect{L"winhttp.dll", "WinHttpConnect"};
SystemProc<decltype(::WinHttpCrackUrl)> CrackUrl{L"winhttp.dll", "WinHttpCrackUrl"};
SystemProc<decltype(::WinHttpGetIEProxyConfigForCurrentUser)> GetIEProxyConfigForCurrentUser{L"winhttp.dll", "WinHttpGetIEProxyConfigForCurrentUser"};
SystemProc<decltype(::WinHttpGetProxyForUrl)> GetProxyForUrl{L"winhttp.dll", "WinHttpGetProxyForUrl"};
SystemProc<decltype(::WinHttpOpen)> Open{L"winhttp.dll", "WinHttpOpen"};
SystemProc<decltype(::WinHttpOpenRequest)> OpenRequest{L"winhttp.dll", "WinHttpOpenRequest"};
SystemProc<decltype(::WinHttpQueryAuthSchemes)> QueryAuthSchemes{L"winhttp.dll", "WinHttpQueryAuthSchemes"};
SystemProc<decltype(::WinHttpQueryDataAvailable)> QueryDataAvailable{L"winhttp.dll", "WinHttpQueryDataAvailable"};
SystemProc<decltype(::WinHttpQueryHeaders)> QueryHeaders{L"winhttp.dll", "WinHttpQueryHeaders"};
SystemProc<decltype(::WinHttpReadData)> ReadData{L"winhttp.dll", "WinHttpReadData"};
SystemProc<decltype(::WinHttpReceiveResponse)> ReceiveResponse{L"winhttp.dll", "WinHttpReceiveResponse"};
SystemProc<decltype(::WinHttpSendRequest)> SendRequest{L"winhttp.dll", "WinHttpSendRequest"};
SystemProc<decltype(::WinHttpSetCredentials)> SetCredentials{L"winhttp.dll", "WinHttpSetCredentials"};
SystemProc<decltype(::WinHttpSetOption)> SetOption{L"winhttp.dll", "WinHttpSetOption"};
SystemProc<decltype(::WinHttpSetTimeouts)> SetTimeouts{L"winhttp.dll", "WinHttpSetTimeouts"};
}  // namespace winhttp

const Error errHttpTimeout = newError("request timed out");
const Error errHttpStalled = newError("download stalled");
const Error errHttpTooSlow = newError("the download is too slow");
const Error errHttpTooManyRedirects = newError("too many redirects");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;

// Closes a WinHTTP handle when it goes out of scope.
struct NetHandle {
    HINTERNET h = nullptr;
    NetHandle() = default;
    explicit NetHandle(HINTERNET handle) : h(handle) {}
    NetHandle(const NetHandle&) = delete;
    NetHandle& operator=(const NetHandle&) = delete;
    ~NetHandle() { reset(); }
    void reset() {
        if (h) winhttp::CloseHandle.get()(h);
        h = nullptr;
    }
    HINTERNET release() {
        HINTERNET r = h;
        h = nullptr;
        return r;
    }
};

// "20s", "1.5s", "500ms": how long a limit was, for messages.
std::string durationText(milliseconds d) {
    long long v = d.count();
    if (v < 1000) return format("%lldms", v);
    if (v % 1000 == 0) return format("%llds", v / 1000);
    std::string s = format("%.3f", v / 1000.0);
    while (s.back() == '0') s.pop_back();
    return s + "s";
}

// WinHTTP's codes have their texts in winhttp.dll, not in the system table;
// Wine ships none, so the common ones are also spelled out here.
std::string winhttpMessage(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        if (HMODULE mod = GetModuleHandleW(L"winhttp.dll")) {
            wchar_t* buffer = nullptr;
            DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     mod, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
            std::string text;
            if (n && buffer) text = std::string(trimSpace(toUtf8(std::wstring_view(buffer, n))));
            if (buffer) LocalFree(buffer);
            if (!text.empty()) return text;
        }
        static const std::map<DWORD, const char*> known = {
            {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
            {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred in WinHTTP"},
            {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
            {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
            {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
            {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
            {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
            {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
            {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response"},
            {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
            {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "A secure channel could not be established"},
            {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "The server's certificate has expired or is not yet valid"},
            {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "The server's certificate does not match the host name"},
            {ERROR_WINHTTP_SECURE_INVALID_CA, "The server's certificate was issued by an untrusted authority"},
            {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The server's certificate has been revoked"},
            {ERROR_WINHTTP_SECURE_INVALID_CERT, "The server's certificate is invalid"},
            {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "The server requires a client certificate"},
            {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header was not found"},
            {ERROR_WINHTTP_AUTODETECTION_FAILED, "The proxy could not be detected automatically"},
            {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "The proxy configuration script could not be downloaded"},
            {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "The proxy configuration script is invalid"},
        };
        auto it = known.find(code);
        if (it != known.end()) return it->second;
        return format("WinHTTP error %lu", static_cast<unsigned long>(code));
    }
    // Wine's WinHTTP passes socket errors through, and its system table lacks their texts.
    switch (code) {
        case WSAECONNABORTED: return "The connection was aborted";
        case WSAECONNRESET: return "The connection was reset by the server";
        case WSAETIMEDOUT: return "The operation timed out";
        case WSAECONNREFUSED: return "The server refused the connection";
        case WSAEHOSTUNREACH: return "The server cannot be reached";
        case WSAENETUNREACH: return "The network cannot be reached";
    }
    return systemMessage(code);
}

// Wine reports an expired receive limit as the socket's own time-out error.
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

Error netError(const std::string& context, DWORD code) {
    std::string text = context + ": " + winhttpMessage(code);
    return Error{std::make_shared<const ErrorNode>(ErrorNode{std::move(text), nullptr, code})};
}

Error timeoutError(const std::string& url, milliseconds limit) {
    return wrapError("request to " + url + " timed out after " + durationText(limit), errHttpTimeout);
}

DWORD clampMs(long long v) { return static_cast<DWORD>(std::clamp<long long>(v, 1, INT_MAX)); }

bool hasDeadline(Clock::time_point deadline) { return deadline != Clock::time_point{}; }

// Remaining time before the deadline in whole milliseconds (at least 0).
long long remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
}

// What bounds the next blocking step, so a WinHTTP time-out can be named.
enum class Bound { none, deadline, connect, stall };

struct Limit {
    DWORD ms = 0;  // 0: wait without limit
    Bound bound = Bound::none;
};

// The tighter of the deadline and another limit (0 = none).
Limit tighter(Clock::time_point deadline, long long other, Bound otherBound) {
    Limit l;
    if (other > 0) l = {clampMs(other), otherBound};
    if (hasDeadline(deadline)) {
        long long left = remainingMs(deadline);
        if (l.bound == Bound::none || left <= other) l = {clampMs(left), Bound::deadline};
    }
    return l;
}

// Applies one limit to every WinHTTP phase of the request.
void applyLimit(HINTERNET request, Limit connect, Limit io) {
    int c = static_cast<int>(connect.ms), r = static_cast<int>(io.ms);
    winhttp::SetTimeouts.get()(request, c, c, c, r);
    DWORD resp = io.ms;
    winhttp::SetOption.get()(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &resp, sizeof resp);
}

// ---- URLs ------------------------------------------------------------------

struct Target {
    bool https = false;
    std::wstring host;         // as WinHttpConnect takes it (IPv6 literals keep their brackets)
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery; // fragment removed
    std::string hostLower;     // UTF-8 without brackets, for NO_PROXY matching
};

Result<Target> crackUrl(const std::string& url) {
    Target t;
    if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return {t, newError("invalid URL " + quote(url))};
    std::wstring w = toWide(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = DWORD(-1);
    if (!winhttp::CrackUrl.get()(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc))
        return {t, netError("invalid URL " + quote(url), GetLastError())};
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
        return {t, newError("unsupported URL scheme in " + quote(url))};
    t.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
    t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
    if (t.host.empty()) return {t, newError("URL has no host: " + quote(url))};
    if (t.host.find(L':') != std::wstring::npos && t.host.front() != L'[') t.host = L"[" + t.host + L"]";
    t.port = uc.nPort;
    t.pathAndQuery.assign(uc.lpszUrlPath ? uc.lpszUrlPath : L"", uc.lpszUrlPath ? uc.dwUrlPathLength : 0);
    std::wstring extra(uc.lpszExtraInfo ? uc.lpszExtraInfo : L"", uc.lpszExtraInfo ? uc.dwExtraInfoLength : 0);
    if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
    if (t.pathAndQuery.empty()) t.pathAndQuery = L"/";
    t.pathAndQuery += extra;
    t.hostLower = toLowerAscii(toUtf8(t.host));
    if (t.hostLower.size() >= 2 && t.hostLower.front() == '[' && t.hostLower.back() == ']')
        t.hostLower = t.hostLower.substr(1, t.hostLower.size() - 2);
    return {t, noError};
}

// Removes "." and ".." segments from an absolute path (RFC 3986, 5.2.4).
std::string removeDotSegments(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    bool trailing = false;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        trailing = false;
        if (seg == ".") {
            trailing = true;
        } else if (seg == "..") {
            if (out.size() > 1) out.pop_back();
            trailing = true;
        } else if (!(i == 0 && seg.empty())) {
            out.push_back(seg);
        }
        if (i == 0 && seg.empty()) out.push_back("");
        i = j + 1;
    }
    std::string r;
    for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + out[k];
    if (trailing || r.empty()) r += "/";
    return r.empty() || r[0] != '/' ? "/" + r : r;
}

// The absolute URL that a Location header value refers to from `base`.
std::string resolveLocation(const std::string& base, std::string location) {
    location = std::string(trimSpace(location));
    if (auto hash = location.find('#'); hash != std::string::npos) location.resize(hash);
    auto colon = location.find(':');
    auto firstSpecial = location.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && (firstSpecial == std::string::npos || colon < firstSpecial))
        return location;  // has a scheme of its own
    auto schemeEnd = base.find("://");
    std::string scheme = base.substr(0, schemeEnd);
    if (startsWith(location, "//")) return scheme + ":" + location;
    auto hostStart = schemeEnd + 3;
    auto pathStart = base.find_first_of("/?#", hostStart);
    std::string origin = base.substr(0, pathStart);
    std::string basePath = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    if (auto cut = basePath.find_first_of("?#"); cut != std::string::npos) {
        if (location.empty() || location[0] == '?') return origin + basePath.substr(0, cut) + location;
        basePath.resize(cut);
    }
    if (location.empty()) return origin + basePath;
    if (location[0] == '?') return origin + basePath + location;
    std::string query;
    if (auto q = location.find('?'); q != std::string::npos) {
        query = location.substr(q);
        location.resize(q);
    }
    std::string merged = location[0] == '/' ? location : basePath.substr(0, basePath.rfind('/') + 1) + location;
    return origin + removeDotSegments(merged) + query;
}

// ---- Proxies ---------------------------------------------------------------

struct ProxyChoice {
    std::wstring proxy;   // empty: direct
    std::wstring bypass;  // WinHTTP bypass list for a system proxy
    std::wstring user, password;
};

std::string envText(const char* name) {
    std::string v;
    lookupEnv(name, v);
    return std::string(trimSpace(v));
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = lowerAscii(c);
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when NO_PROXY names the host: "*", the host itself, a parent domain
// ("example.com" or ".example.com" covers "cdn.example.com"), optionally with
// a port that must then match.
bool noProxyMatches(const std::string& list, const std::string& host, int port) {
    for (auto entry : splitFields([&] {
             std::string l = list;
             replaceAll(l, ',', ' ');
             return l;
         }())) {
        entry = toLowerAscii(entry);
        if (entry == "*") return true;
        int entryPort = 0;
        if (entry.front() == '[') {
            auto close = entry.find(']');
            if (close == std::string::npos) continue;
            if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = atoi(entry.c_str() + close + 2);
            entry = entry.substr(1, close - 1);
        } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            entryPort = atoi(entry.c_str() + colon + 1);
            entry.resize(colon);
        }
        if (entryPort && entryPort != port) continue;
        if (startsWith(entry, "*.")) entry = entry.substr(1);
        if (entry.empty()) continue;
        if (entry[0] == '.') {
            if (endsWith(host, entry) || host == entry.substr(1)) return true;
        } else if (host == entry || endsWith(host, "." + entry)) {
            return true;
        }
    }
    return false;
}

// A proxy URL from the environment ("http://user:pass@host:port/" or "host:port").
Result<ProxyChoice> parseEnvProxy(const char* var, std::string value) {
    ProxyChoice p;
    if (auto sep = value.find("://"); sep != std::string::npos) {
        std::string scheme = toLowerAscii(value.substr(0, sep));
        if (scheme != "http")
            return {p, newError(format("%s: only http:// proxies are supported, not %s://", var, scheme.c_str()))};
        value = value.substr(sep + 3);
    }
    if (auto slash = value.find('/'); slash != std::string::npos) value.resize(slash);
    if (auto at = value.rfind('@'); at != std::string::npos) {
        std::string info = value.substr(0, at);
        value = value.substr(at + 1);
        auto colon = info.find(':');
        p.user = toWide(percentDecode(info.substr(0, colon)));
        if (colon != std::string::npos) p.password = toWide(percentDecode(info.substr(colon + 1)));
    }
    if (value.empty()) return {p, newError(format("%s names no proxy host", var))};
    p.proxy = toWide(value);
    return {p, noError};
}

struct SystemProxy {
    bool autoDetect = false;
    std::wstring autoConfigUrl, proxy, bypass;
};

const SystemProxy& systemProxy() {
    static const SystemProxy sp = [] {
        SystemProxy s;
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        if (winhttp::GetIEProxyConfigForCurrentUser.get()(&ie)) {
            s.autoDetect = ie.fAutoDetect;
            if (ie.lpszAutoConfigUrl) s.autoConfigUrl = ie.lpszAutoConfigUrl;
            if (ie.lpszProxy) s.proxy = ie.lpszProxy;
            if (ie.lpszProxyBypass) s.bypass = ie.lpszProxyBypass;
        }
        if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
        if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
        if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
        return s;
    }();
    return sp;
}

// ---- Sessions --------------------------------------------------------------

// One session per proxy route, opened once and kept for the whole process so
// that kept-alive connections are reused; WinHTTP (and Wine) pool sockets per session.
Result<HINTERNET> sessionFor(const ProxyChoice& p) {
    static std::mutex mu;
    static std::map<std::wstring, HINTERNET> sessions;
    std::wstring key = p.proxy + L"\n" + p.bypass;
    std::lock_guard lock(mu);
    if (auto it = sessions.find(key); it != sessions.end()) return {it->second, noError};
    std::wstring agent = toWide(kUserAgent);
    HINTERNET s = p.proxy.empty()
                      ? winhttp::Open.get()(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                      : winhttp::Open.get()(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, p.proxy.c_str(),
                                    p.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : p.bypass.c_str(), 0);
    if (!s) return {nullptr, netError("opening the HTTP session", GetLastError())};
    sessions.emplace(key, s);
    return {s, noError};
}

// Picks the route for one URL: the environment's proxies when set, else the
// system's (automatic detection, a configuration script or a named proxy).
Result<ProxyChoice> chooseProxy(const std::string& url, const Target& t) {
    std::string noProxy = envText("NO_PROXY");
    if (!noProxy.empty() && noProxyMatches(noProxy, t.hostLower, t.port)) return {{}, noError};
    std::string httpProxy = envText("HTTP_PROXY"), httpsProxy = envText("HTTPS_PROXY");
    if (!httpProxy.empty() || !httpsProxy.empty()) {
        const std::string& value = t.https ? httpsProxy : httpProxy;
        if (value.empty()) return {{}, noError};
        return parseEnvProxy(t.https ? "HTTPS_PROXY" : "HTTP_PROXY", value);
    }
    const SystemProxy& sp = systemProxy();
    if (sp.autoDetect || !sp.autoConfigUrl.empty()) {
        // Discovery failing once (no WPAD on the network) is not retried for every request.
        static std::atomic<bool> autoFailed{false};
        if (!autoFailed) {
            auto [direct, err] = sessionFor({});
            WINHTTP_AUTOPROXY_OPTIONS opts{};
            if (!sp.autoConfigUrl.empty()) {
                opts.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                opts.lpszAutoConfigUrl = sp.autoConfigUrl.c_str();
            } else {
                opts.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            opts.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            std::wstring w = toWide(url);
            if (!err && winhttp::GetProxyForUrl.get()(direct, w.c_str(), &opts, &info)) {
                ProxyChoice p;
                if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) p.proxy = info.lpszProxy;
                if (info.lpszProxy) GlobalFree(info.lpszProxy);
                if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
                return {p, noError};
            }
            autoFailed = true;
        }
    }
    if (!sp.proxy.empty()) return {{sp.proxy, sp.bypass, {}, {}}, noError};
    return {{}, noError};
}

// ---- Responses -------------------------------------------------------------

const char* standardReason(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

Result<std::wstring> queryText(HINTERNET request, DWORD what) {
    DWORD bytes = 0;
    winhttp::QueryHeaders.get()(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_HEADER_NOT_FOUND) return {L"", noError};
    if (code != ERROR_INSUFFICIENT_BUFFER) return {L"", Error{std::make_shared<const ErrorNode>(ErrorNode{"", nullptr, code})}};
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!winhttp::QueryHeaders.get()(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
        return {L"", Error{std::make_shared<const ErrorNode>(ErrorNode{"", nullptr, GetLastError()})}};
    buf.resize(bytes / sizeof(wchar_t));
    return {buf, noError};
}

std::vector<std::pair<std::string, std::string>> parseRawHeaders(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = raw.find("\r\n");  // the status line comes first
    while (pos != std::string::npos && pos < raw.size()) {
        pos += 2;
        size_t end = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        if (line.empty()) continue;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {  // obsolete line folding
            out.back().second += " " + std::string(trimSpace(line));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    }
    return out;
}

std::string findHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

// Content-Length as the body length; -1 when absent or when the body is chunked.
Result<int64_t> bodyLength(const std::vector<std::pair<std::string, std::string>>& headers) {
    int64_t length = -1;
    for (auto& [k, v] : headers) {
        if (equalFold(k, "Transfer-Encoding") && !equalFold(v, "identity")) return {-1, noError};
        if (!equalFold(k, "Content-Length")) continue;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            return {-1, newError("invalid Content-Length " + quote(v))};
        int64_t n = std::stoll(v);
        if (length >= 0 && n != length) return {-1, newError("conflicting Content-Length headers")};
        length = n;
    }
    return {length, noError};
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange without following redirects.
Result<HttpResponse> sendOnce(const std::string& url, const HttpRequest& req, const std::wstring& headerBlock,
                              Clock::time_point deadline, const std::string& origin) {
    HttpResponse r;
    auto [t, err] = crackUrl(url);
    if (err) return {std::move(r), err};
    auto [proxy, perr] = chooseProxy(url, t);
    if (perr) return {std::move(r), prefixError("request to " + url + ": ", perr)};
    auto [session, serr] = sessionFor(proxy);
    if (serr) return {std::move(r), serr};

    const std::string ctx = "request to " + url + " failed";
    NetHandle connection(winhttp::Connect.get()(session, t.host.c_str(), t.port, 0));
    if (!connection.h) return {std::move(r), netError(ctx, GetLastError())};
    NetHandle request(winhttp::OpenRequest.get()(connection.h, toWide(req.method).c_str(), t.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, t.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return {std::move(r), netError(ctx, GetLastError())};

    // Redirects are followed here, so each hop gets the deadline, the proxy
    // choice and the downgrade check.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    winhttp::SetOption.get()(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    winhttp::SetOption.get()(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    auto timedOut = [&] { return hasDeadline(deadline) && Clock::now() >= deadline; };
    auto failure = [&](DWORD code, Limit limit) -> Error {
        if (timedOut() || (isTimeout(code) && limit.bound == Bound::deadline))
            return timeoutError(origin, req.timeout);
        if (isTimeout(code) && limit.bound == Bound::connect)
            return wrapError("connecting to " + url + " timed out after " + durationText(req.connectTimeout),
                             errHttpTimeout);
        if (isTimeout(code) && limit.bound == Bound::stall)
            return wrapError("request to " + url + " stalled: no answer for " + durationText(req.stallTimeout),
                             errHttpStalled);
        return netError(ctx, code);
    };

    if (timedOut()) return {std::move(r), timeoutError(origin, req.timeout)};
    Limit connect = tighter(deadline, req.connectTimeout.count(), Bound::connect);
    // Without a deadline only connecting is bounded; a stall limit also covers the wait for headers.
    Limit io;
    DWORD status = 0, size = sizeof status;
    // A proxy that asks for credentials gets those of the proxy URL, once.
    for (bool triedProxyAuth = false;;) {
        applyLimit(request.h, connect, connect);
        if (!winhttp::SendRequest.get()(request.h, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                                headerBlock.empty() ? 0 : DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return {std::move(r), failure(GetLastError(), connect)};
        if (timedOut()) return {std::move(r), timeoutError(origin, req.timeout)};
        io = tighter(deadline, req.stallTimeout.count(), Bound::stall);
        applyLimit(request.h, connect, io);
        if (!winhttp::ReceiveResponse.get()(request.h, nullptr)) return {std::move(r), failure(GetLastError(), io)};
        if (timedOut()) return {std::move(r), timeoutError(origin, req.timeout)};
        if (!winhttp::QueryHeaders.get()(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return {std::move(r), netError(ctx, GetLastError())};
        if (status != 407 || proxy.user.empty() || triedProxyAuth) break;
        triedProxyAuth = true;
        DWORD supported = 0, first = 0, target = 0;
        if (!winhttp::QueryAuthSchemes.get()(request.h, &supported, &first, &target)) break;
        DWORD scheme = 0;
        for (DWORD candidate : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                        WINHTTP_AUTH_SCHEME_BASIC})
            if (supported & candidate) {
                scheme = candidate;
                break;
            }
        if (!scheme || !winhttp::SetCredentials.get()(request.h, WINHTTP_AUTH_TARGET_PROXY, scheme, proxy.user.c_str(),
                                              proxy.password.c_str(), nullptr))
            break;
    }

    auto [reason, rerr] = queryText(request.h, WINHTTP_QUERY_STATUS_TEXT);
    auto [raw, herr] = queryText(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (herr) return {std::move(r), netError(ctx, errorCode(herr))};

    r.status = static_cast<int>(status);
    std::string phrase = rerr ? "" : std::string(trimSpace(toUtf8(reason)));
    if (phrase.empty()) phrase = standardReason(r.status);
    r.statusText = std::to_string(r.status) + (phrase.empty() ? "" : " " + phrase);
    r.headers = parseRawHeaders(toUtf8(raw));
    auto [length, lerr] = bodyLength(r.headers);
    if (lerr) return {std::move(r), prefixError("response from " + url + ": ", lerr)};
    r.contentLength = length;
    r.finalUrl = url;
    r.requestUrl = origin;
    r.session = session;
    r.connection = connection.release();
    r.request = request.release();
    r.deadline = deadline;
    r.timeout = req.timeout;
    r.stallTimeout = req.stallTimeout;
    r.minBytesPerSecond = req.minBytesPerSecond;
    return {std::move(r), noError};
}

// WinHTTP restarts its time-outs with every byte received (under Wine even the
// one meant for the whole header block), so a server that trickles its headers
// would hold a request past its deadline. With a deadline the exchange runs on a
// thread of its own and the caller stops waiting when the deadline passes; the
// abandoned exchange ends by itself and closes its handles.
Result<HttpResponse> sendWithin(const std::string& url, const HttpRequest& req, const std::wstring& headerBlock,
                                Clock::time_point deadline, const std::string& origin) {
    if (!hasDeadline(deadline)) return sendOnce(url, req, headerBlock, deadline, origin);
    struct Shared {
        std::mutex m;
        std::condition_variable done;
        bool finished = false, abandoned = false;
        Result<HttpResponse> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, url, req, headerBlock, deadline, origin] {
            Result<HttpResponse> r = sendOnce(url, req, headerBlock, deadline, origin);
            std::unique_lock lock(shared->m);
            if (shared->abandoned) {
                lock.unlock();
                httpClose(r.value);
                return;
            }
            shared->result = std::move(r);
            shared->finished = true;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return sendOnce(url, req, headerBlock, deadline, origin);  // no thread to spare: WinHTTP's limits only
    }
    std::unique_lock lock(shared->m);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
        shared->abandoned = true;
        return {HttpResponse{}, timeoutError(origin, req.timeout)};
    }
    return std::move(shared->result);
}

// Reads away a short redirect body so its connection can be reused.
void drainAndClose(HttpResponse& r) {
    char buf[4096];
    int64_t total = 0;
    while (total < 65536) {
        auto [n, err] = httpRead(r, buf, sizeof buf);
        if (err || n == 0) break;
        total += static_cast<int64_t>(n);
    }
    httpClose(r);
}

}  // namespace

HttpResponse::HttpResponse(HttpResponse&& o) noexcept { *this = std::move(o); }

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this == &o) return *this;
    httpClose(*this);
    status = o.status;
    statusText = std::move(o.statusText);
    contentLength = o.contentLength;
    headers = std::move(o.headers);
    finalUrl = std::move(o.finalUrl);
    requestUrl = std::move(o.requestUrl);
    session = o.session;
    connection = std::exchange(o.connection, nullptr);
    request = std::exchange(o.request, nullptr);
    deadline = o.deadline;
    timeout = o.timeout;
    stallTimeout = o.stallTimeout;
    minBytesPerSecond = o.minBytesPerSecond;
    windowWaited = o.windowWaited;
    windowBytes = o.windowBytes;
    received = o.received;
    ended = o.ended;
    readTimeoutSet = o.readTimeoutSet;
    return *this;
}

HttpResponse::~HttpResponse() { httpClose(*this); }

std::string HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

Result<std::string> followRedirect(const std::string& current, const std::string& location,
                                   const std::string& origin) {
    std::string next = resolveLocation(current, location);
    if (startsWith(toLowerAscii(current), "https:") && !startsWith(toLowerAscii(next), "https:"))
        return {"", newError("request to " + origin + ": refused redirect from https to " + quote(next))};
    return {next, noError};
}

Result<HttpResponse> httpGet(const HttpRequest& req) {
    Clock::time_point deadline{};
    if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

    std::wstring headerBlock;
    for (auto& [name, value] : req.headers) {
        // A line break would smuggle further headers into the request.
        if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return {HttpResponse{}, newError("invalid request header " + quote(name))};
        headerBlock += toWide(name + ": " + value + "\r\n");
    }

    std::string url(trimSpace(req.url));
    const std::string origin = url;
    for (int redirects = 0;; ++redirects) {
        auto [resp, err] = sendWithin(url, req, headerBlock, deadline, origin);
        if (err) return {HttpResponse{}, err};
        std::string location = resp.header("Location");
        if (!isRedirect(resp.status) || location.empty()) return {std::move(resp), noError};
        if (redirects == kMaxRedirects)
            return {HttpResponse{}, wrapError(format("request to %s stopped after %d redirects", origin.c_str(),
                                                     kMaxRedirects),
                                              errHttpTooManyRedirects)};
        auto [next, rerr] = followRedirect(url, location, origin);
        if (rerr) return {HttpResponse{}, rerr};
        drainAndClose(resp);
        url = next;
    }
}

Result<size_t> httpRead(HttpResponse& r, void* buffer, size_t size) {
    if (r.ended || size == 0) return {0, noError};
    if (!r.request) return {0, newError("read from a closed HTTP response")};
    // The whole body is here: WinHTTP need not be asked again.
    if (r.contentLength >= 0 && r.received >= r.contentLength) {
        r.ended = true;
        return {0, noError};
    }
    HINTERNET request = static_cast<HINTERNET>(r.request);
    bool deadlineSet = r.deadline != Clock::time_point{};
    auto timedOut = [&] { return deadlineSet && Clock::now() >= r.deadline; };
    if (timedOut()) return {0, timeoutError(r.requestUrl, r.timeout)};

    // The rate rule: each stretch of stallTimeout spent waiting here must bring
    // `windowNeed` bytes; the window starts again once it has them. Nothing at
    // all in a window is a stall, as without the rule.
    const long long stallMs = r.stallTimeout.count();
    const bool rated = r.minBytesPerSecond > 0 && stallMs > 0;
    const int64_t windowNeed = rated ? std::max<int64_t>(1, r.minBytesPerSecond * stallMs / 1000) : 0;
    auto tooSlow = [&] {
        const int64_t rate = r.minBytesPerSecond;
        const std::string rateText = rate % 1024 == 0 ? format("%lld KiB/s", static_cast<long long>(rate / 1024))
                                                      : format("%lld bytes/s", static_cast<long long>(rate));
        return wrapError("the download is too slow: " + r.finalUrl + " sent less than " + rateText + " for " +
                             durationText(r.stallTimeout),
                         errHttpTooSlow);
    };
    const long long waitedMs = std::chrono::duration_cast<milliseconds>(r.windowWaited).count();
    if (rated && waitedMs >= stallMs) return {0, tooSlow()};  // the bytes of the last read were delivered first

    long long stallLimit = stallMs;
    if (rated) {
        // Waiting past the window's end can only end in "too slow". The time-out
        // already set stays while it ends the window at most a sixteenth late,
        // never early, so a steady transfer does not set it on every read.
        const long long left = stallMs - waitedMs, set = r.readTimeoutSet;
        stallLimit = set >= left && set - left <= stallMs / 16 ? set : left;
    }
    Limit io = tighter(r.deadline, stallLimit, Bound::stall);
    // Setting the time-out costs a round trip to the socket layer under Wine:
    // only when it changes (every read with a deadline, once with a stall limit).
    if (r.readTimeoutSet != static_cast<long long>(io.ms)) {
        winhttp::SetTimeouts.get()(request, 0, 0, 0, static_cast<int>(io.ms));
        r.readTimeoutSet = static_cast<long long>(io.ms);
    }

    auto failure = [&](DWORD code) -> Error {
        if (timedOut() || (isTimeout(code) && io.bound == Bound::deadline))
            return timeoutError(r.requestUrl, r.timeout);
        if (isTimeout(code) && io.bound == Bound::stall) {
            if (rated && r.windowBytes > 0) return tooSlow();
            return wrapError("download of " + r.finalUrl + " stalled: no data for " + durationText(r.stallTimeout),
                             errHttpStalled);
        }
        return netError("reading " + r.finalUrl, code);
    };
    // Counts the time spent waiting here, and the bytes, towards the rate window.
    const Clock::time_point waitStart = Clock::now();
    auto counted = [&](DWORD got) {
        if (!rated) return;
        r.windowWaited += Clock::now() - waitStart;
        r.windowBytes += got;
        if (r.windowBytes >= windowNeed) {
            r.windowWaited = {};
            r.windowBytes = 0;
        }
    };
    auto endOfBody = [&]() -> Result<size_t> {
        if (r.contentLength >= 0 && r.received < r.contentLength)
            return {0, newError(format("reading %s: connection closed after %lld of %lld bytes", r.finalUrl.c_str(),
                                       static_cast<long long>(r.received),
                                       static_cast<long long>(r.contentLength)))};
        r.ended = true;
        return {0, noError};
    };

    // Asking what is available first keeps each read from waiting to fill the
    // whole buffer, so the deadline and the stall limit are checked per chunk.
    DWORD available = 0;
    if (!winhttp::QueryDataAvailable.get()(request, &available)) return {0, failure(GetLastError())};
    if (timedOut()) return {0, timeoutError(r.requestUrl, r.timeout)};
    if (available == 0) return endOfBody();
    DWORD want = static_cast<DWORD>(std::min<size_t>({size, available, 1u << 30}));
    if (r.contentLength >= 0) want = static_cast<DWORD>(std::min<int64_t>(want, r.contentLength - r.received));
    DWORD got = 0;
    if (!winhttp::ReadData.get()(request, buffer, want, &got)) return {0, failure(GetLastError())};
    if (got == 0) return endOfBody();
    counted(got);
    r.received += got;
    return {got, noError};
}

void httpClose(HttpResponse& r) {
    if (r.request) winhttp::CloseHandle.get()(static_cast<HINTERNET>(r.request));
    if (r.connection) winhttp::CloseHandle.get()(static_cast<HINTERNET>(r.connection));
    r.request = nullptr;
    r.connection = nullptr;
}

Result<std::string> httpReadCapped(HttpResponse& r, size_t cap) {
    std::string body;
    if (r.contentLength > 0) body.reserve(static_cast<size_t>(std::min<int64_t>(r.contentLength, cap)));
    std::string buf(65536, '\0');
    while (body.size() < cap) {
        auto [n, err] = httpRead(r, buf.data(), std::min(buf.size(), cap - body.size()));
        if (err) return {{}, err};
        if (n == 0) break;
        body.append(buf.data(), n);
    }
    return {std::move(body), {}};
}

}  // namespace vdl
