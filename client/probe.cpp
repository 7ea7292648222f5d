#include "client/probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "platform/text.h"
#include "frame/fatal.h"
#include "frame/state.h"

namespace vdl {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kAttemptTimeout = std::chrono::milliseconds(2200);

constexpr COLORREF kOnlineColor = 0x006CD543;
constexpr COLORREF kStartingColor = 0x002DA6D9;
constexpr COLORREF kOfflineColor = 0x003C4AB6;

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

struct SocketOwner {
    SOCKET s = INVALID_SOCKET;
    explicit SocketOwner(SOCKET sock) : s(sock) {}
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    ~SocketOwner() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// The outcome of one name resolution, shared with the resolver thread so that
// a caller who gives up can leave it behind; the last owner frees the list.
struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ADDRINFOW* list = nullptr;
    ~Resolution() {
        if (list) FreeAddrInfoW(list);
    }
};

std::shared_ptr<Resolution> resolve(const std::wstring& host, const std::wstring& port, Steady::time_point deadline) {
    auto r = std::make_shared<Resolution>();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Literal addresses need no lookup and no thread.
    hints.ai_flags = AI_NUMERICHOST;
    if (GetAddrInfoW(host.c_str(), port.c_str(), &hints, &r->list) == 0) return r;
    r->list = nullptr;

    // GetAddrInfoW has no time limit of its own: it runs on a thread that may be abandoned.
    hints.ai_flags = 0;
    std::thread([r, host, port, hints] {
        runTask("realm probe", [&] {
            ADDRINFOW* list = nullptr;
            if (GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list) != 0) list = nullptr;
            std::lock_guard lock(r->m);
            r->list = list;
            r->done = true;
            r->cv.notify_all();
        });
    }).detach();
    std::unique_lock lock(r->m);
    if (!r->cv.wait_until(lock, deadline, [&] { return r->done; })) return nullptr;
    return r;
}

bool connectOne(const ADDRINFOW* ai, Steady::time_point deadline) {
    SocketOwner sock(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (sock.s == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    if (ioctlsocket(sock.s, FIONBIO, &nonBlocking) != 0) return false;
    if (connect(sock.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.s, &writable);
    FD_SET(sock.s, &failed);
    if (select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
    if (!FD_ISSET(sock.s, &writable)) return false;
    int soError = 0;
    int len = sizeof soError;
    if (getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) return false;
    return soError == 0;
}

}  // namespace

std::string probeAddressText(std::string_view address, int64_t port) {
    std::string host(address);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

bool probePort(const std::string& address, int64_t port) {
    const auto deadline = Steady::now() + kAttemptTimeout;
    // The address is dialled as probeAddressText writes it: brackets of its own make it unreadable.
    if (port < 1 || port > 65535 || address.empty() || address.find_first_of(std::string_view("[]\0", 3)) != std::string::npos)
        return false;
    startWinsock();
    auto r = resolve(toWide(address), std::to_wstring(port), deadline);
    if (!r) return false;
    for (const ADDRINFOW* ai = r->list; ai; ai = ai->ai_next) {
        if (Steady::now() >= deadline) return false;
        if (connectOne(ai, deadline)) return true;
    }
    return false;
}

void startStatusCheck() {
    std::string address;
    int64_t authPort = 0, worldPort = 0;
    {
        std::lock_guard lock(cfgLock);
        address = cfg.RealmAddress;
        authPort = cfg.AuthPort;
        worldPort = cfg.WorldPort;
    }
    setStatus("CHECKING REALM", "Contacting " + address + "...", kStatusCheckingColor);
    std::thread([address, authPort, worldPort] {
        runTask("realm probe", [&] {
            bool auth = false, world = false;
            try {
                // One after the other: a realm that is starting answers on auth first.
                auth = probePort(address, authPort);
                world = probePort(address, worldPort);
            } catch (...) {
                // Any failure of an attempt counts as "not responding".
            }
            if (auth && world)
                setStatus("REALM ONLINE", "Authentication and world services are responding.", kOnlineColor);
            else if (auth)
                setStatus("REALM STARTING", "Login is online; the world service is not responding.", kStartingColor);
            else
                setStatus("REALM OFFLINE", "The server is not responding right now.", kOfflineColor);
        });
    }).detach();
}

}  // namespace vdl
