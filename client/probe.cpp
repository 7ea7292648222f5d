#include "client/probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "base/text.h"
#include "lang/lang.h"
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

// Any address family, for TCP.
ADDRINFOW tcpHints() {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

std::shared_ptr<Resolution> resolve(const std::wstring& host, const std::wstring& port, Steady::time_point deadline) {
    auto r = std::make_shared<Resolution>();
    ADDRINFOW hints = tcpHints();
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

// The first address of `list` that accepts a connection on `port` in time.
bool connectAny(const ADDRINFOW* list, int64_t port, Steady::time_point deadline) {
    for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
        if (Steady::now() >= deadline) return false;
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage at{};
        std::memcpy(&at, ai->ai_addr, ai->ai_addrlen);
        if (at.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(at).sin_port = htons(static_cast<u_short>(port));
        else if (at.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6&>(at).sin6_port = htons(static_cast<u_short>(port));
        else
            continue;
        ADDRINFOW one = *ai;
        one.ai_addr = reinterpret_cast<sockaddr*>(&at);
        one.ai_next = nullptr;
        if (connectOne(&one, deadline)) return true;
    }
    return false;
}

bool portInRange(int64_t port) { return port >= 1 && port <= 65535; }

// The address as probeAddressText dials it: brackets of its own make it unreadable.
bool addressUsable(const std::string& address) {
    return !address.empty() && address.find_first_of(std::string_view("[]\0", 3)) == std::string::npos;
}

struct RealmTarget {
    std::string address;
    int64_t authPort = 0, worldPort = 0;
};

void showOutcome(bool auth, bool world) {
    if (auth && world)
        setStatus(tr("status.online"), tr("status.onlineDetail"), kOnlineColor);
    else if (auth)
        setStatus(tr("status.starting"), tr("status.startingDetail"), kStartingColor);
    else
        setStatus(tr("status.offline"), tr("status.offlineDetail"), kOfflineColor);
}

// The first check after start-up runs on a thread start-up already has: under
// Wine every thread holds about a megabyte while it lives, which an idle
// launcher would otherwise carry through its start. That thread looks the name
// up itself, without a thread of its own, so the lookup's time limit is kept
// on the UI thread by a timer: a lookup that misses it means "not responding",
// as it does on a probe of its own, and what it finds later is dropped.
struct ServedCheck {
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;  // a thread is waiting for the next check
    bool handed = false;   // and has it
    bool lookedUp = false;
    bool dropped = false;  // the lookup missed its time; the outcome was shown without it
    UINT_PTR timer = 0;    // the lookup's time limit, for the check handed last
    RealmTarget target;
    Steady::time_point handedAt;
};
// Never destroyed: a thread may still wait in it while the process ends.
ServedCheck& served = *new ServedCheck;

void CALLBACK servedLookupLate(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    {
        std::lock_guard lock(served.m);
        if (id != served.timer || served.lookedUp) return;
        served.dropped = true;
    }
    showOutcome(false, false);
}

}  // namespace

std::string probeAddressText(std::string_view address, int64_t port) {
    std::string host(address);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

bool probePort(const std::string& address, int64_t port) {
    const auto deadline = Steady::now() + kAttemptTimeout;
    if (!portInRange(port) || !addressUsable(address)) return false;
    startWinsock();
    auto r = resolve(toWide(address), std::to_wstring(port), deadline);
    return r && connectAny(r->list, port, deadline);
}

namespace {

RealmTarget currentTarget() {
    RealmTarget t;
    std::lock_guard lock(cfgLock);
    t.address = cfg.RealmAddress;
    t.authPort = cfg.AuthPort;
    t.worldPort = cfg.WorldPort;
    return t;
}

// Probes on a thread of its own and shows the outcome.
void probeOnOwnThread(const RealmTarget& t, std::atomic<bool>* running = nullptr) {
    std::thread([t, running] {
        runTask("realm probe", [&] {
            bool auth = false, world = false;
            try {
                // One after the other: a realm that is starting answers on auth first.
                auth = probePort(t.address, t.authPort);
                world = probePort(t.address, t.worldPort);
            } catch (...) {
                // Any failure of an attempt counts as "not responding".
            }
            showOutcome(auth, world);
        });
        if (running) *running = false;
    }).detach();
}

std::atomic<bool> recheckRunning{false};

}  // namespace

void recheckRealmStatus() {
    if (recheckRunning.exchange(true)) return;
    probeOnOwnThread(currentTarget(), &recheckRunning);
}

void startStatusCheck() {
    RealmTarget t = currentTarget();
    setStatus(tr("status.checking"), tr("status.contacting", {t.address}), kStatusCheckingColor);
    {
        std::lock_guard lock(served.m);
        if (served.waiting && !served.handed) {
            served.handed = true;
            served.target = t;
            served.handedAt = Steady::now();
            if (served.timer) KillTimer(nullptr, served.timer);
            served.timer = SetTimer(nullptr, 0, static_cast<UINT>(kAttemptTimeout.count()), servedLookupLate);
            served.cv.notify_all();
            return;
        }
    }
    probeOnOwnThread(t);
}

bool statusCheckLent() {
    std::lock_guard lock(served.m);
    return served.waiting && !served.handed;
}

bool serveStatusCheck(std::chrono::milliseconds patience) {
    RealmTarget t;
    Steady::time_point handedAt;
    {
        std::unique_lock lock(served.m);
        if (served.waiting) return false;  // another thread is lent already
        served.waiting = true;
        served.handed = served.lookedUp = served.dropped = false;
        served.timer = 0;  // a time limit still running belongs to the check before
        const bool got = served.cv.wait_for(lock, patience, [] { return served.handed; });
        served.waiting = false;
        if (!got) return false;
        t = served.target;
        handedAt = served.handedAt;
    }
    bool auth = false, world = false;
    ADDRINFOW* list = nullptr;
    try {
        const bool usable = addressUsable(t.address);
        if (usable) {
            startWinsock();
            const ADDRINFOW hints = tcpHints();
            if (GetAddrInfoW(toWide(t.address).c_str(), L"1", &hints, &list) != 0) list = nullptr;
        }
        {
            std::lock_guard lock(served.m);
            served.lookedUp = true;
            if (served.dropped) {
                if (list) FreeAddrInfoW(list);
                return true;
            }
        }
        if (list) {
            // As on a probe of its own: the first attempt's time includes the lookup.
            auth = portInRange(t.authPort) && connectAny(list, t.authPort, handedAt + kAttemptTimeout);
            world = portInRange(t.worldPort) && connectAny(list, t.worldPort, Steady::now() + kAttemptTimeout);
        }
    } catch (...) {
        // Any failure of an attempt counts as "not responding".
    }
    if (list) FreeAddrInfoW(list);
    showOutcome(auth, world);
    return true;
}

}  // namespace vdl
